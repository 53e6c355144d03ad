"""Writes a generated call in containers whose headers are unusual or damaged, for the loading tests.

Reads what the test wrote to <folder>: call.wav (16-bit PCM RIFF), call_rifx.wav (big-endian RIFX),
call_rf64.wav (RF64, its sizes in a ds64 chunk), call.aiff, call.au, call.caf, call.w64 (Sony
Wave64), call_ima.wav, call_ms.wav, call_gsm.wav and call_ima.aiff (compressed in blocks), the Vorbis streams call.ogg, call_mono.ogg (the first channel) and call_second.ogg (the
second channel), and the Opus streams call.opus, call_mono.opus and call_second.opus alike, and
writes next to them:

data_size_90.wav, data_size_90_rifx.wav, data_size_90_rf64.wav, data_size_90.aiff, data_size_90.au,
data_size_90.caf, data_size_90.w64
                      a data size of 90 % of the frames, as a recorder leaves it that rewrites its
                      header now and then; every frame follows, and the RIFF size is right (the
                      AIFF file's COMM chunk gives those 90 % too).
data_size_50_then_silence.wav  call.wav with a data size of half its frames and the frames after
                      them digital silence, more than a writer's padding.
id3v1.wav             call.wav with an ID3v1 tag appended, as taggers write it.
apev2.wav             call.wav with an APEv2 tag (header, one item, footer) appended.
zero_padded.wav       call.wav with 4096 zero bytes appended.
data_size_0.wav       call.wav with a data size of 0 and the RIFF size of the whole file: every
                      frame follows a data chunk that announces none.
data_then_list.wav    call.wav with a LIST chunk after its data chunk, the RIFF size to match.
second_data.wav       a data chunk of the call's first third, a LIST chunk, then a data chunk of the
                      whole call, the RIFF size to match.
joined_twice.wav      call.wav twice, one after the other (a file joined on, its header again).
ds64_size_16_rf64.wav, ds64_size_16_cut_rf64.wav
                      call_rf64.wav whose ds64 chunk gives a size of 16 bytes for its 28, whole and
                      cut at two thirds of its bytes.
block_align_2.wav     call.wav whose fmt chunk gives a block align of 2 bytes for frames of 4.
fmt_after_data.wav    call.wav with its fmt chunk after its data chunk.
no_fmt.wav            call.wav without its fmt chunk.
id3_sizes_ffffffff.wav  an ID3v2 tag, then call.wav with RIFF and data sizes of 0xFFFFFFFF, as a
                      recorder writing to a pipe leaves them.
id3_rf64.wav          an ID3v2 tag, then call_rf64.wav.
ds64_data_0_rf64.wav  call_rf64.wav whose data chunk gives its size and whose ds64 chunk gives 0.
ds64_data_ones_rf64.wav  call_rf64.wav whose ds64 chunk gives a data size of all ones, the mark of an
                      unknown size, beside its true RIFF size: a damaged data size.
ds64_sizes_ones_rf64.wav  the same with the ds64 RIFF size all ones too: both sizes unknown.
ds64_data_ones_list_rf64.wav  ds64_data_ones_rf64.wav with a LIST chunk after its data chunk, the ds64
                      RIFF size to match.
peaks_rf64.wav        call_rf64.wav with a levl chunk of its peaks after the audio, as ffmpeg writes RF64
                      with -write_peak on: the ds64 data size counts that chunk, the ds64 sample count the
                      audio's frames.
chunk_after_<n>.wav, chunk_after_<n>.aiff, chunk_after_<n>.w64
                      call.wav, call.aiff and call.w64 with a chunk of 300 kB after the audio (the RIFF,
                      FORM or riff size to match) and a data size 4 or 1000 bytes ("4", "1000") or twice
                      ("x2") too large, running on over that chunk.
tag_after_<n>.wav, tag_after_<n>.aiff, tag_after_<n>.w64
                      call.wav, call.aiff and call.w64 with an ID3v1 tag appended and the same data
                      sizes, running past the container's end into the tag or past the file's end.
piped_id3v1.wav       call.wav with RIFF and data sizes of 0xFFFFFFFF (ffmpeg's, on a pipe) and an ID3v1
                      tag appended.
float_32.w64, float_64.w64
                      the call in 32- and 64-bit float as ffmpeg writes Wave64: a WAVE_FORMAT_EXTENSIBLE
                      fmt chunk of the IEEE-float subformat, a fact chunk, the data.
float_extensible.wav  the call in 32-bit float in a WAV file of such a fmt chunk.
cut.au                call.au cut at 60 % of its bytes.
cut.caf               call.caf cut at 60 % of its bytes, inside its data chunk.
cut_mid_frame.caf     the same, cut half way into the next frame.
data_size_unknown.caf call.caf with a data size of -1, CAF's mark for a recording of unknown length.
cut.w64               call.w64 cut at two thirds of its bytes.
piped_sox.w64, piped_ffmpeg.w64
                      call.w64 with the data sizes writers leave on a pipe: 23 bytes, below the
                      chunk's own header (sox), and the largest signed number with a riff size of
                      all ones (ffmpeg).
data_size_ffffffffffffffff_list.w64, data_size_7fffffffffffffff_list.w64
                      list_after_data.w64 with a data size of all ones or the largest signed number,
                      marks of an unknown size, beside its true riff size: a damaged data size.
data_past_end_<n>.wav, data_past_end_<n>.aiff, data_past_end_<n>.w64
                      call.wav, call.aiff and call.w64 with a data size 1, 4 or 8 bytes ("1", "4",
                      "8") or twice ("x2") past the end of the whole file, the RIFF, FORM or riff size
                      true.
fmt_size_32.w64, fmt_size_32_cut.w64
                      call.w64 whose fmt chunk gives a size of 32 bytes for its 40, whole and cut at
                      two thirds of its bytes.
fmt_size_0_data_ffffffffffffffff.w64, fmt_size_0_data_7fffffffffffffff.w64
                      call.w64 whose fmt chunk gives a size of 0 and whose data size is all ones or the
                      largest signed number, beside its true riff size: two damaged sizes.
desc_16.caf, desc_16_cut.caf
                      call.caf whose desc chunk gives a size of 16 bytes for its 32, whole and cut
                      at 60 % of its bytes.
two_data.caf          call.caf with a second data chunk of its frames after the first.
cut_ima.wav, cut_ms.wav, cut_gsm.wav, cut_ima.aiff
                      call_ima.wav (IMA ADPCM), call_ms.wav (Microsoft ADPCM), call_gsm.wav (GSM 6.10,
                      the first channel alone) and call_ima.aiff (AIFC "ima4") cut at two thirds of
                      their bytes, inside a block.
data_size_90_ima.wav, data_size_90_ms.wav, data_size_90_gsm.wav, data_size_90_ima.aiff
                      the same with a data size of 90 % of their blocks and every block after it.
list_after_data.w64   call.w64 with a LIST chunk after its data chunk, the RIFF size to match.

Damaged headers, which a reader refuses:
rate_0.wav, rate_0_rifx.wav, rate_0_rf64.wav, rate_0.aiff, rate_0.au, rate_0.caf, rate_0.w64
                      a sample rate of 0 Hz.
rate_ffffffff.wav     a sample rate of 0xFFFFFFFF Hz.
cut_in_fmt.wav        call.wav cut 10 bytes into its fmt chunk's body.
format_1234.wav       call.wav whose fmt chunk gives the format tag 0x1234, which names no encoding.
cut_in_comm_header.aiff  call.aiff cut 5 bytes into its COMM chunk's header.
encoding_99.au        call.au of the encoding 99, which AU does not define.
cut_in_header.au      call.au cut after 20 bytes, inside its header.
cut_edit_count.caf    call.caf cut 2 bytes into its data chunk's edit count.
desc_short.caf        call.caf with a desc chunk of 16 bytes, the rest of its fields left out.
channels_0.w64        call.w64 whose fmt chunk gives 0 channels.
float_as_ulaw.wav, float_as_04.wav, float_as_ulaw.w64
                      float_extensible.wav and float_32.w64 with the first byte of the subformat GUID
                      damaged from 3 to 7 (µ-law's, which has no 32-bit samples) or to 4 (no subformat).
no_data.wav, no_comm.aiff, no_fmt.w64
                      call.wav with a fmt and a LIST chunk and no data chunk, call.aiff without its
                      COMM chunk, call.w64 without its fmt chunk.
two_mono_streams.ogg  call_mono.ogg and call_second.ogg multiplexed: both first pages, then the
                      other pages of the two by turns.
stereo_beside_mono.ogg  call.ogg and call_second.ogg multiplexed alike.
stream_begins_inside.ogg  call_mono.ogg with call_second.ogg beginning before its last two pages.
chained_then_two_mono.ogg  call.ogg, then as a second link call_mono.ogg and call_second.ogg
                      multiplexed, the other pages by turns from call_second.ogg's on.
two_mono_streams.opus, stereo_beside_stereo.opus (call.opus beside itself), opus_beside_vorbis.ogg
                      (call_mono.opus first, call_second.ogg beside it) multiplexed alike.
chained_same_serial.ogg  call.ogg twice, as two links with one serial number.
chained_100_100_101.ogg, chained_100_100_101.opus
                      call.ogg (call.opus) three times, as links with the serial numbers 100, 100
                      and 101.
chained_100_101.ogg, chained_100_101.opus
                      call.ogg (call.opus) twice, as links with the serial numbers 100 and 101.
skeleton.ogg          call.ogg with a Skeleton track, as the Skeleton format lays it out: the
                      track's fishead page first, the Vorbis stream's first page, the fisbone that
                      describes it on a page of its own, the Vorbis header pages, the track's
                      end-of-stream page, then the audio pages.
kate_beside_vorbis.ogg     call.ogg and a Kate text stream of a packet a page, multiplexed alike.
unknown_beside_vorbis.ogg  call.ogg and a stream of a codec no reader knows, multiplexed alike.
speex.ogg             a Speex stream of one channel: its header, comment and a few packets.

Prints one JSON object with what a reader must find, from the files' own structure: per file read,
but for Ogg files, "frames" (the whole frames for a reader to read) and "announced" (the frames of
its data size, of its COMM chunk for AIFF; of the file's whole frames where the size is unknown),
after a data size too small "following" (the whole frames after it), after a data chunk another
chunk that carries audio "second" (what it holds: frames, or bytes for a whole file), where a chunk's
size is damaged "size" and "read_as" (its size field, and the size up to the next chunk), and for
ds64_data_0_rf64.wav "size" (the data chunk's size in bytes); per Ogg file refused or chained, "serials", "codecs" (what
the reader names them) and "channels" (0 where it names none) of its streams in the order they
begin.

Run with Debian's python3; it needs nothing beyond the standard library.
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_damaged_audio import (  # noqa: E402
    folder_files, granule, id3v2_tag, ogg_crc, ogg_pages, with_serial)

MONO, SECOND, STEREO, OTHER, SKELETON, TRACK = 0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006


def chunks(data, first=12, order="<", width=4, padded=True):
    """(identifier, offset, body size) of every chunk of an IFF-like file."""
    pos, found = first, []
    while pos + 4 + width <= len(data):
        size = struct.unpack(order + ("I" if width == 4 else "q"), data[pos + 4:pos + 4 + width])[0]
        found.append((data[pos:pos + 4], pos, size))
        if size < 0:
            break
        pos += 4 + width + size + (size & 1 if padded else 0)
    return found


def chunk(data, name, **layout):
    return next((pos, size) for ident, pos, size in chunks(data, **layout) if ident == name)


def wav_files(read, write, facts):
    for source, name in (("call.wav", "data_size_90.wav"), ("call_rifx.wav", "data_size_90_rifx.wav"),
                         ("call_rf64.wav", "data_size_90_rf64.wav")):
        data = bytearray(read(source))
        order = ">" if data[:4] == b"RIFX" else "<"
        fmt, _ = chunk(data, b"fmt ", order=order)
        align = struct.unpack(order + "H", data[fmt + 20:fmt + 22])[0]
        at, size = chunk(data, b"data", order=order)
        frames = (len(data) - at - 8) // align
        kept = frames * 9 // 10
        if data[:4] == b"RF64":
            ds64, _ = chunk(data, b"ds64")
            data[ds64 + 16:ds64 + 24] = struct.pack("<Q", kept * align)
        else:
            data[at + 4:at + 8] = struct.pack(order + "I", kept * align)
        write(name, data)
        facts[name] = {"frames": kept, "announced": kept, "following": frames - kept}

    wav = read("call.wav")
    fmt, fmt_size = chunk(wav, b"fmt ")
    at, size = chunk(wav, b"data")
    align = struct.unpack("<H", wav[fmt + 20:fmt + 22])[0]
    frames = size // align
    if at + 8 + size != len(wav) or fmt + 8 + fmt_size != at or align != 4:
        raise ValueError("call.wav is not a RIFF header, a fmt chunk and a data chunk of 2 x 16 bits")
    fmt_chunk, data_chunk = wav[fmt:at], wav[at:]

    def riff(*body):
        body = b"".join(body)
        return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body

    zero = bytearray(wav)
    zero[at + 4:at + 8] = struct.pack("<I", 0)
    write("data_size_0.wav", zero)
    facts["data_size_0.wav"] = {"frames": 0, "announced": 0, "following": frames}

    write("id3v1.wav", wav + b"TAG" + b"call".ljust(30, b"\0") + bytes(30 + 30 + 4 + 30) + b"\xff")
    write("apev2.wav", wav + apev2_tag({b"Title": b"call"}))
    write("zero_padded.wav", wav + bytes(4096))
    for name in ("id3v1.wav", "apev2.wav", "zero_padded.wav"):
        facts[name] = {"frames": frames, "announced": frames}

    for name, value in (("rate_0.wav", 0), ("rate_ffffffff.wav", 0xFFFFFFFF)):
        write(name, wav[:fmt + 12] + struct.pack("<I", value) + wav[fmt + 16:])
    write("cut_in_fmt.wav", wav[:fmt + 8 + 10])
    write("format_1234.wav", wav[:fmt + 8] + struct.pack("<H", 0x1234) + wav[fmt + 10:])
    for source, name in (("call_rifx.wav", "rate_0_rifx.wav"), ("call_rf64.wav", "rate_0_rf64.wav")):
        data = bytearray(read(source))
        rate_at = chunk(data, b"fmt ", order=">" if data[:4] == b"RIFX" else "<")[0] + 12
        data[rate_at:rate_at + 4] = bytes(4)
        write(name, data)

    info = b"INFO" + b"INAM" + struct.pack("<I", 6) + b"call\0\0"
    listed = b"LIST" + struct.pack("<I", len(info)) + info
    write("data_then_list.wav", riff(fmt_chunk, data_chunk, listed))
    facts["data_then_list.wav"] = {"frames": frames, "announced": frames}

    third = frames // 3
    first = b"data" + struct.pack("<I", third * align) + wav[at + 8:at + 8 + third * align]
    write("second_data.wav", riff(fmt_chunk, first, listed, data_chunk))
    facts["second_data.wav"] = {"frames": third, "announced": third, "second": frames}
    write("joined_twice.wav", wav + wav)
    facts["joined_twice.wav"] = {"frames": frames, "announced": frames, "second": len(wav) - 8}

    half = frames // 2
    silent = bytearray(wav[:at + 8 + half * align] + bytes((frames - half) * align))
    silent[at + 4:at + 8] = struct.pack("<I", half * align)
    if (frames - half) * align <= 1 << 16:
        raise ValueError("call.wav is too short for more silence than a writer's padding")
    write("data_size_50_then_silence.wav", silent)
    facts["data_size_50_then_silence.wav"] = {"frames": half, "announced": half, "following": frames - half}

    aligned = bytearray(wav)
    aligned[fmt + 20:fmt + 22] = struct.pack("<H", 2)
    write("block_align_2.wav", aligned)
    facts["block_align_2.wav"] = {"frames": frames, "announced": frames}

    write("fmt_after_data.wav", riff(data_chunk, fmt_chunk))
    facts["fmt_after_data.wav"] = {"frames": frames, "announced": frames}
    write("no_fmt.wav", riff(data_chunk))
    write("no_data.wav", riff(fmt_chunk, listed))

    unwritten = bytearray(wav)
    unwritten[4:8] = unwritten[at + 4:at + 8] = b"\xff" * 4
    write("id3_sizes_ffffffff.wav", id3v2_tag(3, 1024, False) + unwritten)
    facts["id3_sizes_ffffffff.wav"] = {"frames": frames, "announced": frames}

    rf64 = read("call_rf64.wav")
    ds64, _ = chunk(rf64, b"ds64")
    at, size = chunk(rf64, b"data")
    data_size = struct.unpack("<Q", rf64[ds64 + 16:ds64 + 24])[0]
    if size != 0xFFFFFFFF or at + 8 + data_size != len(rf64):
        raise ValueError("call_rf64.wav does not keep its data size in its ds64 chunk alone")
    write("id3_rf64.wav", id3v2_tag(4, 1024, True) + rf64)
    facts["id3_rf64.wav"] = {"frames": frames, "announced": frames}
    zero = bytearray(rf64)
    zero[ds64 + 16:ds64 + 24] = bytes(8)
    zero[at + 4:at + 8] = struct.pack("<I", data_size)
    write("ds64_data_0_rf64.wav", zero)
    facts["ds64_data_0_rf64.wav"] = {"frames": frames, "announced": frames, "size": data_size}
    ones = bytearray(rf64)
    ones[ds64 + 16:ds64 + 24] = b"\xff" * 8
    write("ds64_data_ones_rf64.wav", ones)
    facts["ds64_data_ones_rf64.wav"] = {"frames": frames, "announced": ((1 << 64) - 1) // align}
    unwritten = bytearray(ones)
    unwritten[ds64 + 8:ds64 + 16] = b"\xff" * 8
    write("ds64_sizes_ones_rf64.wav", unwritten)
    facts["ds64_sizes_ones_rf64.wav"] = {"frames": frames, "announced": frames}
    then_list = bytearray(ones + listed)
    then_list[ds64 + 8:ds64 + 16] = struct.pack("<Q", len(then_list) - 8)
    write("ds64_data_ones_list_rf64.wav", then_list)
    facts["ds64_data_ones_list_rf64.wav"] = {"frames": frames, "announced": ((1 << 64) - 1) // align}

    # ffmpeg's RF64 with peaks (-write_peak on): a levl chunk after the audio, which the ds64 data size
    # counts while the ds64 sample count gives the audio's frames
    levl = levl_chunk(rf64[at + 8:], 2)
    peaks = bytearray(rf64 + levl)
    peaks[ds64 + 8:ds64 + 16] = struct.pack("<Q", len(peaks) - 8)
    peaks[ds64 + 16:ds64 + 24] = struct.pack("<Q", data_size + len(levl))
    peaks[ds64 + 24:ds64 + 32] = struct.pack("<Q", frames)
    write("peaks_rf64.wav", peaks)
    facts["peaks_rf64.wav"] = {"frames": frames, "announced": (data_size + len(levl)) // align}

    ds64_size = struct.unpack("<I", rf64[ds64 + 4:ds64 + 8])[0]
    damaged = rf64[:ds64 + 4] + struct.pack("<I", 16) + rf64[ds64 + 8:]
    damaged_facts = {"size": 16, "read_as": ds64_size, "announced": frames}
    write("ds64_size_16_rf64.wav", damaged)
    facts["ds64_size_16_rf64.wav"] = dict(damaged_facts, frames=frames)
    end = len(damaged) * 2 // 3
    write("ds64_size_16_cut_rf64.wav", damaged[:end])
    facts["ds64_size_16_cut_rf64.wav"] = dict(damaged_facts, frames=(end - at - 8) // align)


def levl_chunk(pcm, channels, block=256):
    """A levl chunk of the peaks of the 16-bit samples `pcm`, as ffmpeg writes it after the audio with
    -write_peak on: version, peak format (16 bits), points a value (2), frames a block, channels, peak
    frames, position and offset to the peaks, a timestamp and reserved bytes, then each block's largest
    positive and negative sample of each channel."""
    samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
    frames = len(samples) // channels
    peaks = b""
    for start in range(0, frames, block):
        for c in range(channels):
            values = samples[start * channels + c:(start + block) * channels:channels]
            peaks += struct.pack("<HH", max(max(values), 0), min(-min(values), 0xFFFF))
    head = struct.pack("<8I", 1, 2, 2, block, channels, (frames + block - 1) // block, 0xFFFFFFFF, 128)
    body = head + b"2024:01:15:10:30:00:000".ljust(28, b"\0") + bytes(128 - len(head) - 28) + peaks
    return b"levl" + struct.pack("<I", len(body)) + body + bytes(len(body) % 2)


def apev2_tag(items):
    """An APEv2 tag of `items` (key: value) with its header and footer, as taggers append it."""
    body = b"".join(struct.pack("<II", len(value), 0) + key + b"\0" + value for key, value in items.items())

    def header(flags):
        return b"APETAGEX" + struct.pack("<IIII", 2000, len(body) + 32, len(items), flags) + bytes(8)

    has_header, is_header = 0x80000000, 0x20000000
    return header(has_header | is_header) + body + header(has_header)


def aiff_file(read, write, facts):
    aiff = bytearray(read("call.aiff"))
    comm, _ = chunk(aiff, b"COMM", order=">")
    ssnd, size = chunk(aiff, b"SSND", order=">")
    channels, frames, bits = struct.unpack(">HIH", aiff[comm + 8:comm + 16])
    per_frame = channels * bits // 8
    if ssnd + 8 + size != len(aiff) or aiff[ssnd + 8:ssnd + 16] != bytes(8) or size - 8 != frames * per_frame:
        raise ValueError("call.aiff does not end with an SSND chunk of its frames and no offset")
    kept = frames * 9 // 10
    short = bytearray(aiff)
    short[comm + 10:comm + 14] = struct.pack(">I", kept)
    short[ssnd + 4:ssnd + 8] = struct.pack(">I", 8 + kept * per_frame)
    write("data_size_90.aiff", short)
    facts["data_size_90.aiff"] = {"frames": kept, "announced": kept, "following": frames - kept}

    write("rate_0.aiff", aiff[:comm + 16] + bytes(10) + aiff[comm + 26:])
    write("cut_in_comm_header.aiff", aiff[:comm + 5])
    comm_end = comm + 8 + struct.unpack(">I", aiff[comm + 4:comm + 8])[0]
    no_comm = aiff[:comm] + aiff[comm_end + (comm_end - comm) % 2:]
    write("no_comm.aiff", no_comm[:4] + struct.pack(">I", len(no_comm) - 8) + no_comm[8:])


def au_files(read, write, facts):
    au = bytearray(read("call.au"))
    offset, size, encoding, _, channels = struct.unpack(">IIIII", au[4:24])
    if encoding != 3 or offset + size != len(au):
        raise ValueError("call.au is not 16-bit PCM that ends with its data")
    frames = size // (2 * channels)
    kept = frames * 9 // 10
    short = bytearray(au)
    short[8:12] = struct.pack(">I", kept * 2 * channels)
    write("data_size_90.au", short)
    facts["data_size_90.au"] = {"frames": kept, "announced": kept, "following": frames - kept}

    end = len(au) * 6 // 10
    write("cut.au", au[:end])
    facts["cut.au"] = {"frames": (end - offset) // (2 * channels), "announced": frames}

    write("rate_0.au", au[:16] + bytes(4) + au[20:])
    write("encoding_99.au", au[:12] + struct.pack(">I", 99) + au[16:])
    write("cut_in_header.au", au[:20])


def caf_files(read, write, facts):
    caf = read("call.caf")
    layout = {"first": 8, "order": ">", "width": 8, "padded": False}
    desc, _ = chunk(caf, b"desc", **layout)
    per_packet, frames_per_packet = struct.unpack(">II", caf[desc + 12 + 16:desc + 12 + 24])
    at, size = chunk(caf, b"data", **layout)
    start = at + 12 + 4  # the chunk's header, then its edit count
    if caf[desc + 12 + 8:desc + 12 + 12] != b"lpcm" or frames_per_packet != 1 or at + 12 + size != len(caf):
        raise ValueError("call.caf is not linear PCM that ends with its data chunk")
    frames = (size - 4) // per_packet

    end = len(caf) * 6 // 10
    write("cut.caf", caf[:end])
    write("cut_mid_frame.caf", caf[:end + per_packet // 2])
    for name in ("cut.caf", "cut_mid_frame.caf"):
        facts[name] = {"frames": (end - start) // per_packet, "announced": frames}

    unknown = bytearray(caf)
    unknown[at + 4:at + 12] = struct.pack(">q", -1)
    write("data_size_unknown.caf", unknown)
    facts["data_size_unknown.caf"] = {"frames": frames, "announced": frames}

    kept = frames * 9 // 10
    short = bytearray(caf)
    short[at + 4:at + 12] = struct.pack(">q", 4 + kept * per_packet)
    write("data_size_90.caf", short)
    facts["data_size_90.caf"] = {"frames": kept, "announced": kept, "following": frames - kept}

    write("rate_0.caf", caf[:desc + 12] + bytes(8) + caf[desc + 20:])
    write("cut_edit_count.caf", caf[:at + 12 + 2])
    write("desc_short.caf", caf[:desc + 4] + struct.pack(">q", 16) + caf[desc + 12:desc + 12 + 16] +
          caf[desc + 12 + 32:])

    damaged = caf[:desc + 4] + struct.pack(">q", 16) + caf[desc + 12:]
    damaged_facts = {"size": 16, "read_as": 32, "announced": frames}
    write("desc_16.caf", damaged)
    facts["desc_16.caf"] = dict(damaged_facts, frames=frames)
    write("desc_16_cut.caf", damaged[:end])
    facts["desc_16_cut.caf"] = dict(damaged_facts, frames=(end - start) // per_packet)

    write("two_data.caf", caf + caf[at:])
    facts["two_data.caf"] = {"frames": frames, "announced": frames, "second": frames}


W64_RIFF = b"riff" + bytes.fromhex("2e91cf11a5d628db04c10000")
W64_LIST = b"list" + bytes.fromhex("2f91cf11a5d628db04c10000")
W64_FMT = b"fmt " + bytes.fromhex("f3acd3118cd100c04f8edb8a")
W64_DATA = b"data" + bytes.fromhex("f3acd3118cd100c04f8edb8a")


def w64_chunk(data, guid):
    """Offset and size (its 24-byte header included) of the first chunk of `guid` in a Wave64 file."""
    pos = 40
    while pos + 24 <= len(data):
        size = struct.unpack("<Q", data[pos + 16:pos + 24])[0]
        if data[pos:pos + 16] == guid:
            return pos, size
        pos += (size + 7) // 8 * 8
    raise ValueError("no such Wave64 chunk")


def w64_files(read, write, facts):
    w64 = bytearray(read("call.w64"))
    fmt, _ = w64_chunk(w64, W64_FMT)
    at, size = w64_chunk(w64, W64_DATA)
    channels, align = struct.unpack("<H8xH", w64[fmt + 26:fmt + 38])
    if w64[:16] != W64_RIFF or at + size != len(w64) or channels != 2 or align != 4:
        raise ValueError("call.w64 does not end with its data chunk of 2 x 16 bits")
    frames = (size - 24) // align

    end = len(w64) * 2 // 3
    write("cut.w64", w64[:end])
    facts["cut.w64"] = {"frames": (end - at - 24) // align, "announced": frames}

    kept = frames * 9 // 10
    short = bytearray(w64)
    short[at + 16:at + 24] = struct.pack("<Q", 24 + kept * align)
    write("data_size_90.w64", short)
    facts["data_size_90.w64"] = {"frames": kept, "announced": kept, "following": frames - kept}

    info = b"INFO" + b"INAM" + struct.pack("<I", 6) + b"call\0\0"
    listed = bytearray(w64 + bytes(-len(w64) % 8) + W64_LIST + struct.pack("<Q", 24 + len(info)) + info)
    listed[16:24] = struct.pack("<Q", len(listed))
    write("list_after_data.w64", listed)
    facts["list_after_data.w64"] = {"frames": frames, "announced": frames}

    for marked in (0xFFFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF):
        name = "data_size_%x_list.w64" % marked
        write(name, listed[:at + 16] + struct.pack("<Q", marked) + listed[at + 24:])
        facts[name] = {"frames": frames, "announced": (marked - 24) // align}

    # sox leaves the riff size 0 on a pipe, ffmpeg all ones
    for name, riff_size, size in (("piped_sox.w64", None, 23),
                                  ("piped_ffmpeg.w64", 0xFFFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF)):
        piped = bytearray(w64[:at + 16] + struct.pack("<Q", size) + w64[at + 24:])
        if riff_size is not None:
            piped[16:24] = struct.pack("<Q", riff_size)
        write(name, piped)
        facts[name] = {"frames": frames, "announced": frames}

    fmt_size = struct.unpack("<Q", w64[fmt + 16:fmt + 24])[0]
    damaged = w64[:fmt + 16] + struct.pack("<Q", 32) + w64[fmt + 24:]
    damaged_facts = {"size": 32, "read_as": fmt_size, "announced": frames}
    write("fmt_size_32.w64", damaged)
    facts["fmt_size_32.w64"] = dict(damaged_facts, frames=frames)
    write("fmt_size_32_cut.w64", damaged[:end])
    facts["fmt_size_32_cut.w64"] = dict(damaged_facts, frames=(end - at - 24) // align)

    # a fmt size of 0, which leads to no chunk, beside a data size of a mark of an unknown size and a
    # true riff size: two damaged sizes
    for marked in (0xFFFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF):
        name = "fmt_size_0_data_%x.w64" % marked
        write(name, w64[:fmt + 16] + bytes(8) + w64[fmt + 24:at + 16] + struct.pack("<Q", marked) + w64[at + 24:])
        facts[name] = {"frames": frames, "announced": (marked - 24) // align, "size": 0, "read_as": fmt_size}

    write("rate_0.w64", w64[:fmt + 28] + bytes(4) + w64[fmt + 32:])
    write("channels_0.w64", w64[:fmt + 26] + bytes(2) + w64[fmt + 28:])
    write("no_fmt.w64", w64[:fmt] + w64[at:])


def past_end_files(read, write, facts):
    """A data size 1, 4 or 8 bytes or twice past the end of a whole file whose container's size is true."""
    changes = {"1": lambda size: size + 1, "4": lambda size: size + 4, "8": lambda size: size + 8,
               "x2": lambda size: size * 2}
    wav = read("call.wav")
    at, size = chunk(wav, b"data")
    aiff = read("call.aiff")
    ssnd, ssnd_size = chunk(aiff, b"SSND", order=">")
    frames = (ssnd_size - 8) // 4
    w64 = read("call.w64")
    w64_at, w64_size = w64_chunk(w64, W64_DATA)
    for change, changed in changes.items():
        name = "data_past_end_%s.wav" % change
        write(name, wav[:at + 4] + struct.pack("<I", changed(size)) + wav[at + 8:])
        facts[name] = {"frames": frames, "announced": changed(size) // 4}
        name = "data_past_end_%s.aiff" % change
        write(name, aiff[:ssnd + 4] + struct.pack(">I", 8 + changed(ssnd_size - 8)) + aiff[ssnd + 8:])
        facts[name] = {"frames": frames, "announced": frames}  # the COMM chunk's count
        name = "data_past_end_%s.w64" % change
        write(name, w64[:w64_at + 16] + struct.pack("<Q", 24 + changed(w64_size - 24)) + w64[w64_at + 24:])
        facts[name] = {"frames": frames, "announced": changed(w64_size - 24) // 4}


W64_WAVE = b"wave" + W64_FMT[4:]
W64_FACT = b"fact" + W64_FMT[4:]
W64_JUNK = b"junk" + W64_FMT[4:]
FLOAT_GUID = struct.pack("<IHH", 3, 0, 0x10) + bytes.fromhex("800000aa00389b71")
ID3V1 = b"TAG" + b"call".ljust(30, b"\0") + bytes(30 + 30 + 4 + 30) + b"\xff"


def wave64_file(*chunks):
    """A Wave64 file of `chunks` (GUID, body), each padded to 8 bytes."""
    body = b"".join(guid + struct.pack("<Q", 24 + len(data)) + data + bytes(-len(data) % 8) for guid, data in chunks)
    return W64_RIFF + struct.pack("<Q", 40 + len(body)) + W64_WAVE + body


def float_files(read, write, facts):
    """The call as 32- and 64-bit float in WAVE_FORMAT_EXTENSIBLE fmt chunks of the IEEE-float subformat, as
    ffmpeg writes float Wave64, and extensible float files whose subformat's first byte is damaged."""
    wav = read("call.wav")
    at, size = chunk(wav, b"data")
    samples = struct.unpack("<%dh" % (size // 2), wav[at + 8:at + 8 + size])
    frames = size // 4
    for bits, code in ((32, "f"), (64, "d")):
        audio = struct.pack("<%d%s" % (len(samples), code), *(sample / 32768 for sample in samples))
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, 2, 16000, 16000 * bits // 4, bits // 4, bits, 22, bits, 3)
        name = "float_%d.w64" % bits
        whole = wave64_file((W64_FMT, fmt + FLOAT_GUID), (W64_FACT, struct.pack("<Q", frames)), (W64_DATA, audio))
        write(name, whole)
        facts[name] = {"frames": frames, "announced": frames}
        if bits == 32:
            guid_at = whole.index(FLOAT_GUID)
            write("float_as_ulaw.w64", whole[:guid_at] + b"\x07" + whole[guid_at + 1:])
            riff_body = (b"WAVE" + b"fmt " + struct.pack("<I", 40) + fmt + FLOAT_GUID + b"fact" +
                         struct.pack("<II", 4, frames) + b"data" + struct.pack("<I", len(audio)) + audio)
            for first, name in ((3, "float_extensible.wav"), (7, "float_as_ulaw.wav"), (4, "float_as_04.wav")):
                write(name, b"RIFF" + struct.pack("<I", 4 + len(riff_body)) +
                      riff_body.replace(FLOAT_GUID, bytes([first]) + FLOAT_GUID[1:]))
            facts["float_extensible.wav"] = {"frames": frames, "announced": frames}


def after_audio_files(read, write, facts):
    """A data size that runs on over what follows the audio: a 300 kB chunk, or an ID3v1 tag after the
    container."""
    noise = bytes((i * 7 + 3) % 256 for i in range(300000))
    changes = {"4": lambda size: size + 4, "1000": lambda size: size + 1000, "x2": lambda size: size * 2}
    wav = read("call.wav")
    at, size = chunk(wav, b"data")
    frames = size // 4
    aiff = read("call.aiff")
    ssnd, ssnd_size = chunk(aiff, b"SSND", order=">")
    wave64 = read("call.w64")
    w64_at, w64_size = w64_chunk(wave64, W64_DATA)
    if at + 8 + size != len(wav) or ssnd + 8 + ssnd_size != len(aiff) or w64_at + w64_size != len(wave64):
        raise ValueError("call.wav, call.aiff and call.w64 do not end with their audio")

    def resized(data, total_at, total_fmt, total_before):
        data = bytearray(data)
        struct.pack_into(total_fmt, data, total_at, len(data) - total_before)
        return bytes(data)

    followed = {
        ".wav": resized(wav + b"JUNK" + struct.pack("<I", len(noise)) + noise, 4, "<I", 8),
        ".aiff": resized(aiff + b"APPL" + struct.pack(">I", len(noise)) + noise, 4, ">I", 8),
        ".w64": resized(wave64 + W64_JUNK + struct.pack("<Q", 24 + len(noise)) + noise, 16, "<Q", 0),
    }
    for change, changed in changes.items():
        for kind, data in followed.items():
            for before, name in ((data, "chunk_after_%s%s" % (change, kind)),
                                 (data[:len(data) - len(noise) - (24 if kind == ".w64" else 8)] + ID3V1,
                                  "tag_after_%s%s" % (change, kind))):
                if kind == ".wav":
                    copy = before[:at + 4] + struct.pack("<I", changed(size)) + before[at + 8:]
                    announced = changed(size) // 4
                elif kind == ".aiff":
                    copy = before[:ssnd + 4] + struct.pack(">I", 8 + changed(ssnd_size - 8)) + before[ssnd + 8:]
                    announced = frames  # the COMM chunk's count
                else:
                    copy = (before[:w64_at + 16] + struct.pack("<Q", 24 + changed(w64_size - 24)) +
                            before[w64_at + 24:])
                    announced = changed(w64_size - 24) // 4
                write(name, copy)
                facts[name] = {"frames": frames, "announced": announced}

    unwritten = bytearray(wav)
    unwritten[4:8] = unwritten[at + 4:at + 8] = b"\xff" * 4
    write("piped_id3v1.wav", bytes(unwritten) + ID3V1)
    facts["piped_id3v1.wav"] = {"frames": frames, "announced": frames}


def compressed_files(read, write, facts):
    """Audio in blocks of many frames: cut inside a block, and a data size of 90 % of the blocks."""
    for source, suffix in (("call_ima.wav", "ima.wav"), ("call_ms.wav", "ms.wav"), ("call_gsm.wav", "gsm.wav"),
                           ("call_ima.aiff", "ima.aiff")):
        data = bytearray(read(source))
        if data[:4] == b"FORM":
            comm, _ = chunk(data, b"COMM", order=">")
            ssnd, size = chunk(data, b"SSND", order=">")
            channels = struct.unpack(">H", data[comm + 8:comm + 10])[0]
            block, per_block, at, size_at, extra = 34 * channels, 64, ssnd + 16, ssnd + 4, 8
            size -= 8
        else:
            fmt, _ = chunk(data, b"fmt ")
            block, per_block = struct.unpack("<H", data[fmt + 20:fmt + 22])[0], struct.unpack(
                "<H", data[fmt + 26:fmt + 28])[0]
            data_at, size = chunk(data, b"data")
            at, size_at, extra = data_at + 8, data_at + 4, 0
        if at + size != len(data) or size % block != 0:
            raise ValueError(source + " does not end with its data of whole blocks")
        blocks = size // block
        end = at + blocks * 2 // 3 * block + block // 2
        write("cut_" + suffix, data[:end])
        facts["cut_" + suffix] = {"frames": (end - at) // block * per_block, "announced": blocks * per_block}
        kept = blocks * 9 // 10
        short = bytearray(data)
        short[size_at:size_at + 4] = struct.pack(">I" if data[:4] == b"FORM" else "<I", extra + kept * block)
        write("data_size_90_" + suffix, short)
        facts["data_size_90_" + suffix] = {"frames": kept * per_block, "announced": kept * per_block,
                                           "following": (blocks - kept) * per_block}


def pages(data):
    return [data[start:end] for start, end in ogg_pages(data)]


def ogg_page(serial, sequence, packets, flags=0):
    """An Ogg page of granule position 0 that holds `packets` whole."""
    lacing = b"".join(bytes([255] * (len(packet) // 255) + [len(packet) % 255]) for packet in packets)
    page = bytearray(b"OggS" + bytes([0, flags]) + struct.pack("<qIII", 0, serial, sequence, 0) +
                     bytes([len(lacing)]) + lacing + b"".join(packets))
    page[22:26] = struct.pack("<I", ogg_crc(page))
    return bytes(page)


def with_skeleton(vorbis):
    """The pages of a Vorbis stream with a Skeleton 3.0 track that describes it."""
    head = pages(vorbis)
    serial = struct.unpack("<I", head[0][14:18])[0]
    body = 27 + head[0][26]
    rate = struct.unpack("<I", head[0][body + 12:body + 16])[0]  # the identification header's rate
    headers = [page for page in head[1:] if granule(page, 0) == 0]
    # Version 3.0, presentation and base time 0 in milliseconds, no UTC time.
    fishead = b"fishead\0" + struct.pack("<HHqqqq", 3, 0, 0, 1000, 0, 1000) + bytes(20)
    # Its message headers 44 bytes on from that field, the stream's serial number, its 3 header
    # packets, granule rate, base granule, preroll and granule shift.
    fisbone = (b"fisbone\0" + struct.pack("<IIIqqqIB3x", 44, serial, 3, rate, 1, 0, 2, 0) +
               b"Content-Type: audio/vorbis\r\n")
    return (ogg_page(SKELETON, 0, [fishead], flags=2) + head[0] + ogg_page(SKELETON, 1, [fisbone]) +
            b"".join(headers) + ogg_page(SKELETON, 2, [], flags=4) + b"".join(head[1 + len(headers):]))


def stream(serial, packets):
    """The pages of a logical stream of `packets`, one to a page."""
    last = len(packets) - 1
    return [ogg_page(serial, i, [packet], flags=2 if i == 0 else 4 if i == last else 0)
            for i, packet in enumerate(packets)]


def speex_header(rate, channels):
    """A Speex header: its name and version, the header's size, the rate, the narrowband mode, the
    channels at byte 48, no bit rate, 20 ms frames, one frame a packet, no extra headers."""
    return (b"Speex   " + b"1.2".ljust(20, b"\0") +
            struct.pack("<IIIIIIiIIIIII", 1, 80, rate, 0, 4, channels, -1, rate // 50, 0, 1, 0, 0, 0))


def ogg_files(read, write, facts):
    mono = pages(with_serial(read("call_mono.ogg"), MONO))
    second = pages(with_serial(read("call_second.ogg"), SECOND))
    stereo = with_serial(read("call.ogg"), STEREO)
    if len(mono) < 5 or len(second) < 3:
        raise ValueError("too few Ogg pages")

    def by_turns(first, other, turn=0):
        rest, out = [first[1:], other[1:]], [first[0], other[0]]
        while rest[0] or rest[1]:
            if rest[turn]:
                out.append(rest[turn].pop(0))
            turn = 1 - turn
        return b"".join(out)

    def streams(serials, codecs, channels):
        return {"serials": serials, "codecs": codecs, "channels": channels}

    write("two_mono_streams.ogg", by_turns(mono, second))
    facts["two_mono_streams.ogg"] = streams([MONO, SECOND], ["Vorbis", "Vorbis"], [1, 1])
    write("stereo_beside_mono.ogg", by_turns(pages(stereo), second))
    facts["stereo_beside_mono.ogg"] = streams([STEREO, SECOND], ["Vorbis", "Vorbis"], [2, 1])
    write("stream_begins_inside.ogg", b"".join(mono[:-2] + second[:1] + mono[-2:-1] + second[1:] + mono[-1:]))
    facts["stream_begins_inside.ogg"] = streams([MONO, SECOND], ["Vorbis", "Vorbis"], [1, 1])
    # Streams that begin together in a later link, the header pages of the one begun second first.
    write("chained_then_two_mono.ogg", stereo + by_turns(mono, second, turn=1))
    facts["chained_then_two_mono.ogg"] = streams([MONO, SECOND], ["Vorbis", "Vorbis"], [1, 1])

    opus_mono = pages(with_serial(read("call_mono.opus"), MONO))
    opus_second = pages(with_serial(read("call_second.opus"), SECOND))
    write("two_mono_streams.opus", by_turns(opus_mono, opus_second))
    facts["two_mono_streams.opus"] = streams([MONO, SECOND], ["Opus", "Opus"], [1, 1])
    write("stereo_beside_stereo.opus", by_turns(pages(with_serial(read("call.opus"), STEREO)),
                                                pages(with_serial(read("call.opus"), OTHER))))
    facts["stereo_beside_stereo.opus"] = streams([STEREO, OTHER], ["Opus", "Opus"], [2, 2])
    write("opus_beside_vorbis.ogg", by_turns(opus_mono, second))
    facts["opus_beside_vorbis.ogg"] = streams([MONO, SECOND], ["Opus", "Vorbis"], [1, 1])

    write("chained_same_serial.ogg", stereo + stereo)
    facts["chained_same_serial.ogg"] = streams([STEREO, STEREO], ["Vorbis", "Vorbis"], [2, 2])
    for suffix, codec in ((".ogg", "Vorbis"), (".opus", "Opus")):
        call = read("call" + suffix)
        write("chained_100_100_101" + suffix, b"".join(with_serial(call, serial) for serial in (100, 100, 101)))
        facts["chained_100_100_101" + suffix] = streams([100, 100, 101], [codec] * 3, [2] * 3)
        write("chained_100_101" + suffix, with_serial(call, 100) + with_serial(call, 101))
        facts["chained_100_101" + suffix] = streams([100, 101], [codec] * 2, [2] * 2)

    write("skeleton.ogg", with_skeleton(stereo))
    notes = [b"\x80kate\0\0\0".ljust(64, b"\0")] + [b"\x00" + bytes(32) for _ in range(4)]
    write("kate_beside_vorbis.ogg", by_turns(pages(stereo), stream(TRACK, notes)))
    write("unknown_beside_vorbis.ogg", by_turns(pages(stereo), stream(TRACK, [b"XYZcodec"] + [bytes(40)] * 4)))
    facts["unknown_beside_vorbis.ogg"] = streams([STEREO, TRACK], ["Vorbis", "an unknown codec"], [2, 0])
    comments = struct.pack("<I", 9) + b"veltrosan" + bytes(4)  # the vendor, no comment
    write("speex.ogg", b"".join(stream(TRACK, [speex_header(16000, 1), comments] + [bytes(38)] * 4)))
    facts["speex.ogg"] = streams([TRACK], ["Speex"], [1])


def main():
    read, write = folder_files(sys.argv[1])

    facts = {}
    wav_files(read, write, facts)
    aiff_file(read, write, facts)
    au_files(read, write, facts)
    caf_files(read, write, facts)
    past_end_files(read, write, facts)
    w64_files(read, write, facts)
    float_files(read, write, facts)
    after_audio_files(read, write, facts)
    compressed_files(read, write, facts)
    ogg_files(read, write, facts)
    print(json.dumps(facts))


if __name__ == "__main__":
    main()

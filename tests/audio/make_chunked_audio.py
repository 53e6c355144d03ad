"""Writes a generated call in files whose chunks lie as studio writers, recorders that died and writers to a
pipe leave them, whole and with a chunk size damaged, for the loading tests.

Reads what the test wrote to <folder>: call.wav (16-bit PCM, two channels), call_ima.wav (IMA ADPCM),
call.aiff, call.caf and call.w64, and call_<encoding>.w64 for the encodings "u8" (8-bit unsigned),
"ulaw", "alaw", "float" (32 bits), "ima" (IMA ADPCM) and "ms" (Microsoft ADPCM), and writes next to them:

studio.wav            call.wav's fmt and data chunks among the chunks studio writers leave: JUNK, bext
                      (its description and coding history hold the word "data"), iXML (markup that holds
                      "metadata" again and again), fact, cue (two cue points, each naming the data
                      chunk), LIST (an INFO list), smpl and PEAK ahead of the data, an id3 chunk after it.
studio_<chunk>_<change>.wav
                      studio.wav with the size of one chunk ahead of its data changed: "minus_1",
                      "minus_2", "plus_2", "times_2", "zero" or "ones" (all ones).
studio_<chunk>_to_<offset>.wav
                      studio.wav with the size of one chunk ahead of its data leading exactly onto the
                      letters "data" at that offset, in a later chunk's text or cue points.
studio_cut.wav        studio.wav cut short at two thirds of its audio, its id3 chunk lost.
studio_data_ffffffff.wav, studio_data_7ffff000.wav
                      studio.wav with its data size at a mark writers leave on a pipe, while its RIFF
                      size is true and its id3 chunk follows the audio.
small_chunks_<change>.wav
                      call.wav with a JUNK chunk and then 1,000 small chunks ahead of its data chunk, the
                      JUNK chunk's size changed alike.
zeros.wav, zeros.aiff, zeros.caf, zeros.w64
                      call.* up to where its data chunk begins, then 10 MB of zero bytes: a recorder that
                      died after writing its header into a file it had laid out.
piped_ffmpeg.wav, piped_ffmpeg_ima.wav
                      call.wav and call_ima.wav with RIFF and data sizes of 0xFFFFFFFF, as ffmpeg leaves
                      them on a pipe.
piped_ffmpeg_list.wav, piped_ffmpeg_rf64.wav
                      call.wav's fmt chunk and audio as ffmpeg writes WAV and RF64 to a pipe: the fmt
                      chunk, a LIST chunk (an INFO list naming ffmpeg's library), then the data chunk,
                      with RIFF and data sizes of 0xFFFFFFFF; in RF64 a ds64 chunk of 28 bytes ahead of
                      the fmt chunk whose RIFF size, data size and sample count are 0.
piped_sox.wav         call.wav with a data size of 0x7FFFF000 and the RIFF size to match, as sox leaves
                      them on a pipe.
piped_ffmpeg.aiff     call.aiff with FORM and SSND sizes and a COMM frame count of 0, as ffmpeg leaves
                      them on a pipe.
piped_sox.aiff        call.aiff with the COMM count and SSND size of 0x7F000000 bytes of whole frames and
                      the FORM size to match, as sox leaves them on a pipe.
id3_after.aiff        call.aiff with an ID3 chunk after its audio, the FORM size to match.
ssnd_size_sox.aiff    id3_after.aiff with sox's SSND size of 0x7F000000 bytes of frames, while its COMM count
                      and FORM size are true.
piped_cut_mid_frame.wav, piped_cut_mid_frame.w64
                      piped_ffmpeg.wav, and call.w64 with the sizes ffmpeg leaves on a pipe (a riff size
                      of all ones, a data size of the largest signed number), cut two bytes into a
                      frame at two thirds of their bytes.
piped_sox_16.w64, piped_sox_24.w64
                      call.w64 in 16 and 24 bits as sox writes it to a pipe: its header with a riff size
                      of 0 and a data size of 23, again with 24, the audio, and its header once more.
piped_sox_24_cut.w64  piped_sox_24.w64 cut two bytes into a frame at two thirds of its audio.
piped_sox_<encoding>.w64
                      call_<encoding>.w64 as sox writes it to a pipe through libsndfile: its header, the
                      same header again, the audio and the header once more, each copy with the riff
                      size, fact count and data size sox leaves there (below the data chunk's own header,
                      or libsndfile's large stand-ins in ADPCM; fact counts that differ between the
                      copies); for "ulaw" and "ima" also with an ID3v1 tag ("_tagged") or 3000 zero bytes
                      ("_padded") appended.
studio_data_over_4.wav, studio_data_over_1000.wav, studio_data_over_x2.wav
                      studio.wav with its data size 4 or 1000 bytes or twice too large, running on over
                      the id3 chunk after its audio.

Prints one JSON object: "frames" (the call's frames), "damaged" and "to_data" (the studio and
small-chunk copies, each with the name of the chunk whose size changed), per piped file of PCM and
studio_cut.wav "frames" (the whole frames it holds), and for the files of a data size at a pipe mark
"announced" (what their header announces) and "frames" (what follows the data chunk's header).

Run with Debian's python3; it needs nothing beyond the standard library.
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_container_audio import W64_DATA, W64_FMT, W64_RIFF, chunk, w64_chunk  # noqa: E402
from make_damaged_audio import folder_files, id3v2_tag  # noqa: E402

CHANGES = {"minus_1": lambda size: size - 1, "minus_2": lambda size: size - 2, "plus_2": lambda size: size + 2,
           "times_2": lambda size: size * 2, "zero": lambda size: 0, "ones": lambda size: 0xFFFFFFFF}


def riff_chunk(name, body):
    return name + struct.pack("<I", len(body)) + body + b"\0" * (len(body) % 2)


def riff(chunks):
    body = b"".join(chunks)
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body


def studio_chunks(frames):
    """The chunks ahead of the data that studio writers leave, in their order."""
    description = b"Interview, take 2: data notes and metadata kept in the iXML chunk".ljust(256, b"\0")
    bext = (description + b"Recorder".ljust(32, b"\0") + b"REF0001".ljust(32, b"\0") + b"2024-01-15" +
            b"10:30:00" + struct.pack("<QH", 0, 2) + bytes(64) + bytes(10) + bytes(180) +
            b"A=PCM,F=16000,W=16,M=stereo,T=data logger\r\n")
    ixml = (b'<?xml version="1.0" encoding="UTF-8"?><BWFXML><IXML_VERSION>1.61</IXML_VERSION>'
            b"<PROJECT>calls</PROJECT><NOTE>metadata follows; data follows metadata</NOTE>"
            b"<BEXT><BWF_DESCRIPTION>metadata</BWF_DESCRIPTION></BEXT><USER>metadata data</USER></BWFXML>")
    cue = struct.pack("<I", 2) + b"".join(struct.pack("<II", n, position) + b"data" + struct.pack("<III", 0, 0, position)
                                          for n, position in ((1, 0), (2, frames // 2)))
    info = b"INFO" + b"INAM" + struct.pack("<I", 6) + b"call\0\0" + b"ISFT" + struct.pack("<I", 8) + b"studio\0\0"
    smpl = struct.pack("<9I", 0, 0, 62500, 60, 0, 0, 0, 0, 0)
    peak = struct.pack("<II", 1, 1705314600) + struct.pack("<fIfI", 0.5, 100, 0.5, 200)
    return [riff_chunk(b"JUNK", bytes(28)), None, riff_chunk(b"bext", bext), riff_chunk(b"iXML", ixml),
            riff_chunk(b"fact", struct.pack("<I", frames)), riff_chunk(b"cue ", cue), riff_chunk(b"LIST", info),
            riff_chunk(b"smpl", smpl), riff_chunk(b"PEAK", peak)]


def with_size(data, at, change):
    size = struct.unpack("<I", data[at + 4:at + 8])[0]
    return data[:at + 4] + struct.pack("<I", CHANGES[change](size) & 0xFFFFFFFF) + data[at + 8:]


def studio_files(read, write, facts):
    wav = read("call.wav")
    fmt, fmt_size = chunk(wav, b"fmt ")
    at, size = chunk(wav, b"data")
    frames = size // 4
    ahead = studio_chunks(frames)
    ahead[1] = wav[fmt:fmt + 8 + fmt_size]
    id3 = riff_chunk(b"id3 ", id3v2_tag(3, 64, False))
    studio = riff(ahead + [wav[at:at + 8 + size], id3])
    write("studio.wav", studio)
    facts["frames"] = frames

    offset, data_at = 12, 12 + sum(len(piece) for piece in ahead)
    for piece in ahead:
        name = piece[:4].decode().strip()
        for change in CHANGES:
            copy = "studio_%s_%s.wav" % (name, change)
            write(copy, with_size(studio, offset, change))
            facts["damaged"][copy] = name
        # the size leading exactly onto the letters "data" in the text or the cue points of a later chunk
        word = studio.find(b"data", offset + 8)
        while 0 <= word < data_at:
            copy = "studio_%s_to_%d.wav" % (name, word)
            write(copy, studio[:offset + 4] + struct.pack("<I", word - offset - 8) + studio[offset + 8:])
            facts["to_data"][copy] = name
            word = studio.find(b"data", word + 1)
        offset += len(piece)

    # cut short: the id3 chunk after the audio, which the RIFF size counts, is lost with the last frames
    end = data_at + 8 + size * 2 // 3 // 4 * 4
    write("studio_cut.wav", studio[:end])
    facts["studio_cut.wav"] = {"frames": (end - data_at - 8) // 4}

    # the data size left at the marks writers leave on a pipe, while the RIFF size is true and the id3
    # chunk follows the audio: the audio ends where that chunk begins
    for mark in (0xFFFFFFFF, 0x7FFFF000):
        copy = "studio_data_%x.wav" % mark
        write(copy, studio[:data_at + 4] + struct.pack("<I", mark) + studio[data_at + 8:])
        facts[copy] = {"announced": mark // 4, "frames": frames}

    # the data size 4 or 1000 bytes or twice too large, running on over the id3 chunk after the audio
    # (past the end of the file but for the first): the fact chunk gives where the audio ends
    for change, changed in (("4", size + 4), ("1000", size + 1000), ("x2", size * 2)):
        copy = "studio_data_over_%s.wav" % change
        write(copy, studio[:data_at + 4] + struct.pack("<I", changed) + studio[data_at + 8:])
        facts[copy] = {"announced": changed // 4, "frames": frames}

    small = [riff_chunk(b"JUNK", bytes(100))] + [riff_chunk(b"abcd", b"zz")] * 1000
    many = riff([wav[fmt:fmt + 8 + fmt_size]] + small + [wav[at:at + 8 + size]])
    junk = 12 + 8 + fmt_size
    for change in CHANGES:
        copy = "small_chunks_%s.wav" % change
        write(copy, with_size(many, junk, change))
        facts["damaged"][copy] = "JUNK"


def zero_files(read, write):
    zeros = bytes(10 << 20)
    for name, order, first, width in (("wav", "<", 12, 4), ("aiff", ">", 12, 4), ("caf", ">", 8, 8)):
        data = read("call." + name)
        ident = b"SSND" if name == "aiff" else b"data"
        at, _ = chunk(data, ident, first=first, order=order, width=width, padded=name != "caf")
        write("zeros." + name, data[:at] + zeros)
    w64 = read("call.w64")
    at = w64.index(b"data\xf3\xac\xd3\x11")
    write("zeros.w64", w64[:at] + zeros)


def piped_files(read, write, facts):
    wav = bytearray(read("call.wav"))
    at, size = chunk(wav, b"data")
    frames = size // 4
    ffmpeg = bytearray(wav)
    ffmpeg[4:8] = ffmpeg[at + 4:at + 8] = b"\xff" * 4
    write("piped_ffmpeg.wav", ffmpeg)
    facts["piped_ffmpeg.wav"] = {"frames": frames}
    end = at + 8 + (size * 2 // 3) // 4 * 4 + 2
    write("piped_cut_mid_frame.wav", ffmpeg[:end])
    facts["piped_cut_mid_frame.wav"] = {"frames": (end - at - 8) // 4}

    # ffmpeg's own chunks on a pipe, in its order, and the ds64 chunk it leaves unwritten in RF64
    fmt, fmt_size = chunk(wav, b"fmt ")
    lavf = riff_chunk(b"LIST", b"INFO" + riff_chunk(b"ISFT", b"Lavf59.27.100\0"))
    chunks = wav[fmt:fmt + 8 + fmt_size] + lavf + b"data" + b"\xff" * 4 + wav[at + 8:at + 8 + size]
    write("piped_ffmpeg_list.wav", b"RIFF" + b"\xff" * 4 + b"WAVE" + chunks)
    write("piped_ffmpeg_rf64.wav", b"RF64" + b"\xff" * 4 + b"WAVE" + riff_chunk(b"ds64", bytes(28)) + chunks)
    for name in ("piped_ffmpeg_list.wav", "piped_ffmpeg_rf64.wav"):
        facts[name] = {"frames": frames}

    sox = bytearray(wav)
    sox[at + 4:at + 8] = struct.pack("<I", 0x7FFFF000)
    sox[4:8] = struct.pack("<I", at + 0x7FFFF000)
    write("piped_sox.wav", sox)
    facts["piped_sox.wav"] = {"frames": frames}

    ima = bytearray(read("call_ima.wav"))
    at, _ = chunk(ima, b"data")
    ima[4:8] = ima[at + 4:at + 8] = b"\xff" * 4
    write("piped_ffmpeg_ima.wav", ima)

    aiff = bytearray(read("call.aiff"))
    comm, _ = chunk(aiff, b"COMM", order=">")
    ssnd, _ = chunk(aiff, b"SSND", order=">")
    ffmpeg = bytearray(aiff)
    ffmpeg[4:8] = ffmpeg[comm + 10:comm + 14] = ffmpeg[ssnd + 4:ssnd + 8] = bytes(4)
    write("piped_ffmpeg.aiff", ffmpeg)
    facts["piped_ffmpeg.aiff"] = {"frames": frames}
    sox = bytearray(aiff)
    whole = 0x7F000000 // 4
    sox[comm + 10:comm + 14] = struct.pack(">I", whole)
    sox[ssnd + 4:ssnd + 8] = struct.pack(">I", 8 + whole * 4)
    sox[4:8] = struct.pack(">I", ssnd + 8 + 8 + whole * 4 - 8)
    write("piped_sox.aiff", sox)
    facts["piped_sox.aiff"] = {"frames": frames}
    # sox's marks in the SSND size alone, beside a true count and FORM size, with a chunk after the audio
    tag = id3v2_tag(3, 64, False)
    tagged = bytearray(aiff + b"ID3 " + struct.pack(">I", len(tag)) + tag + bytes(len(tag) % 2))
    tagged[4:8] = struct.pack(">I", len(tagged) - 8)
    write("id3_after.aiff", tagged)
    marked = bytearray(tagged)
    marked[ssnd + 4:ssnd + 8] = struct.pack(">I", 8 + whole * 4)
    write("ssnd_size_sox.aiff", marked)
    facts["ssnd_size_sox.aiff"] = {"announced": frames, "frames": frames}

    w64 = bytearray(read("call.w64"))
    at = w64.index(b"data\xf3\xac\xd3\x11")
    w64[16:24] = b"\xff" * 8
    w64[at + 16:at + 24] = struct.pack("<Q", (1 << 63) - 1)
    end = at + 24 + ((len(w64) - at - 24) * 2 // 3) // 4 * 4 + 2
    write("piped_cut_mid_frame.w64", w64[:end])
    facts["piped_cut_mid_frame.w64"] = {"frames": (end - at - 24) // 4}

    # sox's Wave64 to a pipe, in 16 and 24 bits: its header before the audio with a riff size of 0 and a
    # data size of 23, again with 24, the audio, and once more with -80; and the 24-bit one cut two bytes
    # into a frame at two thirds of its audio, its last header lost
    w64 = read("call.w64")
    at, size = w64_chunk(w64, W64_DATA)
    samples = w64[at + 24:at + size]
    for bits in (16, 24):
        audio = samples if bits == 16 else b"".join(b"\0" + samples[i:i + 2] for i in range(0, len(samples), 2))
        align = 2 * bits // 8
        fmt = struct.pack("<HHIIHH", 1, 2, 16000, 16000 * align, align, bits)

        def sox_header(data_size):
            return (W64_RIFF + bytes(8) + b"wave" + W64_FMT[4:] + W64_FMT + struct.pack("<Q", 24 + len(fmt)) +
                    fmt + W64_DATA + struct.pack("<Q", data_size % (1 << 64)))
        name = "piped_sox_%d.w64" % bits
        write(name, sox_header(23) + sox_header(24) + audio + sox_header(-80))
        facts[name] = {"frames": len(audio) // align}
    cut = 2 * len(sox_header(0)) + len(audio) * 2 // 3 // align * align + 2
    write("piped_sox_24_cut.w64", (sox_header(23) + sox_header(24) + audio)[:cut])
    facts["piped_sox_24_cut.w64"] = {"frames": (cut - 2 * len(sox_header(0))) // align}

    # sox's Wave64 to a pipe in the other encodings, as libsndfile writes them for it: the header of
    # call_<encoding>.w64 with the counts sox's pipe leaves, the same header again with others, the audio,
    # and the header once more with counts of its own (riff size, fact count where there is a fact chunk,
    # data size; None keeps the file's). ADPCM takes libsndfile's large stand-in sizes, and the fact
    # count of the copy at the end varies between the encodings; the fact count of the first header is
    # the source's frames.
    stand_in_riff, stand_in_data = (1 << 63) - 10001, (1 << 63) - 9977
    for encoding in ("u8", "ulaw", "alaw", "float", "ima", "ms"):
        w64 = read("call_%s.w64" % encoding)
        at, size = w64_chunk(w64, W64_DATA)
        header, audio = w64[:at + 24], w64[at + 24:at + size]
        fact = header.find(b"fact" + W64_FMT[4:])
        frame = {"u8": 2, "ulaw": 2, "alaw": 2, "float": 8}.get(encoding)
        if encoding in ("ima", "ms"):
            counts = [(stand_in_riff, frames, stand_in_data)] * 2 + [(0, None, 24 - len(header))]
        else:
            counts = [(0, frames, 23), (0, 0, 24), (0, -(len(header) // frame), 24 - len(header))]

        def counted(riff_size, fact_count, data_size):
            copy = bytearray(header)
            copy[16:24] = struct.pack("<Q", riff_size)
            if fact >= 0 and fact_count is not None:
                copy[fact + 24:fact + 32] = struct.pack("<Q", fact_count % (1 << 64))
            copy[-8:] = struct.pack("<Q", data_size % (1 << 64))
            return bytes(copy)
        piped = counted(*counts[0]) + counted(*counts[1]) + audio + counted(*counts[2])
        write("piped_sox_%s.w64" % encoding, piped)
        if encoding in ("ulaw", "ima"):
            write("piped_sox_%s_tagged.w64" % encoding, piped + b"TAG" + b"call".ljust(30, b"\0") + bytes(94) + b"\xff")
            write("piped_sox_%s_padded.w64" % encoding, piped + bytes(3000))


def main():
    read, write = folder_files(sys.argv[1])

    facts = {"damaged": {}, "to_data": {}}
    studio_files(read, write, facts)
    zero_files(read, write)
    piped_files(read, write, facts)
    print(json.dumps(facts))


if __name__ == "__main__":
    main()

"""Damages a generated call the ways files arrive from the field, for the loading tests.

Reads <folder>/call.flac (16-bit, fixed block size) and <folder>/call.ogg (Vorbis), both written by
the test through libsndfile, <folder>/call.oga (Ogg FLAC, written through libFLAC's Ogg encoder) and
<folder>/call.opus (Ogg Opus, written through libopus and libogg), and writes next to them:

announces_1000.flac   STREAMINFO announces 1,000 frames; every frame is still there.
damaged_positions.ogg the granule position of the first audio page claims that the stream starts
                      close to its end; every packet is still there.
garbage_inside.flac   2,000 bytes of garbage inserted before the middle audio frame.
damaged_frame.flac    one byte of the middle audio frame changed, so that its checksum fails.
first_100_bytes.flac  the first 100 bytes only: the STREAMINFO block and no audio frame.
cut_short.flac        cut 100 bytes into the frame that starts the last quarter of the frames.
tagged.flac           with an ID3v1 tag (128 bytes) appended, as some tagging tools write it.
id3_call.oga, id3_call.ogg, id3_call.opus
                      behind an ID3v2.3 tag of 1,034 bytes.

id3_announces_1000.flac   announces_1000.flac behind an ID3v2.3 tag of 1,034 bytes.
id3_streaminfo_cut.flac   that tag, then the first 28 bytes of call.flac: "fLaC" and a STREAMINFO
                          block cut off after 20 of its bytes.
id3_frames_missing.flac   behind an ID3v2.4 tag with a footer (1,044 bytes): call.flac without the
                          two audio frames that start at the middle one, cut out at frame boundaries.
frames_missing_no_total.flac  call.flac without those two frames and with a total of 0 (unknown) in
                          STREAMINFO.
frame_missing.flac        call.flac without its middle audio frame alone.
frame_repeated.flac       call.flac with its middle audio frame written twice.
md5_mismatch.flac         call.flac with one byte of STREAMINFO's MD5 signature changed; every frame
                          and its checksums are intact.
announces_1000.oga        call.oga whose STREAMINFO announces 1,000 frames (the page's checksum made
                          anew).
cut_at_page.oga           call.oga cut at the end of its last audio page but one: no end-of-stream
                          page.
missing_page.oga          call.oga without its middle audio page.
chained.oga               call.oga twice, as two links: the second with another serial number.
chained_second_head_lost.oga  chained.oga without the first page of its second link.
junk_between_pages.oga    call.oga with 1,000 random bytes before its middle audio page.

From <folder>/call.wav (16-bit PCM RIFF), call_rifx.wav (the same, big-endian RIFX) and
call_rf64.wav (RF64, its sizes in a ds64 chunk):

cut_short.wav         its data chunk announces every frame; the file ends after 60 % of them.
cut_mid_frame.wav     the same, cut half way into the next frame.
sizes_0.wav           RIFF and data sizes of 0, as a recorder leaves them that stops before closing
sizes_0_rifx.wav      the file; every frame follows. The RF64 one has its sizes of 0 in its ds64
sizes_0_rf64.wav      chunk beside its data chunk's mark of a size unknown (all ones), as ffmpeg leaves
                      them on a pipe: the size is unknown, and what libsndfile counts is announced.
sizes_ffffffff.wav    RIFF and data sizes of 0xFFFFFFFF, as a recorder writing to a pipe leaves them:
                      the size is unknown, and what libsndfile counts is announced.
sizes_of_header.wav   a RIFF size that ends with the data chunk's header and a data size of 0, as a
                      writer leaves the sizes it wrote before the first frame; every frame follows.
sizes_0_no_frame.wav  sizes of 0 and one byte less than a frame after the data chunk's header.
empty_data_then_list.wav  sizes that hold a data chunk of 0 bytes followed by a LIST chunk: no frame.

From call.ogg, call_other_rate.ogg (the call at another rate) and call_mono.ogg (its first
channel), Vorbis streams all, and alike from call.opus and call_mono.opus (Opus) the files of the
same names ending in .opus, but for a link of another rate:

cut_50.ogg            cut at 50 % of its bytes, so that it ends without its end-of-stream page.
cut_90.ogg            cut at 90 % of its bytes.
cut_at_page.ogg       cut after its middle audio page, at a page boundary.
missing_page.ogg      without its middle audio page.
chained.ogg           call.ogg twice, as two links: the second with another serial number.
chained_other_rate.ogg      call.ogg, then call_other_rate.ogg as a second link.
chained_other_channels.ogg  call.ogg, then call_mono.ogg as a second link.
chained_missing_page.ogg    chained.ogg without the middle audio page of its second link.
chained_first_link_cut.ogg  chained.ogg without the last page of its first link.
chained_second_head_past_end.ogg  chained.ogg whose second link's first page claims 255 segments of
                      255 bytes (254 lacing values of 255 inserted), more than the file holds after it.
chained_second_head_lost.ogg     chained.ogg without the first page of its second link.
chained_second_headers_lost.ogg  chained.ogg without the last header page of its second link (the
                      page that completes its comment and setup headers, or its OpusTags).
chained_cut_after_second_head.ogg  chained.ogg cut at the end of its second link's first page.
chained_second_head_only.ogg  chained_cut_after_second_head.ogg, then call.ogg whole as a third link
                      (each link of a serial number of its own).
chained_first_link_damaged.ogg  chained.ogg with one byte of every page of its first link changed,
                      so that every checksum of that link fails.
chained_junk_between.ogg    chained.ogg with 1,000 random bytes between its links.
chained_second_link_damaged.ogg  chained.ogg with every checksum of its second link failing.
chained_second_starts_damaged.ogg  chained.ogg with the first byte of every page of its second link
                      changed, so that none of them begins with the capture pattern "OggS".
chained_cut_in_second_head.ogg   chained.ogg cut 30 bytes into its second link's first page.
id3v1_appended.ogg    call.ogg with an ID3v1 tag (128 bytes) appended.

Prints one JSON object with what a reader must find, from the files' own structure: per file
with a break or a cut, "frames_before", the frames of the whole audio frames (or Ogg pages) ahead of
it, and per file with a break "bytes_left", the bytes from the end of those frames (or pages) to the
end of the file. Per WAV file, "frames_before", the whole frames it holds, and "announced", the
frames its header announces (its data size divided by its block align). Per Ogg file with bytes that
form no page, "unplaced", their count.

Run with Debian's python3; it needs nothing beyond the standard library.
"""
import json
import os
import random
import struct
import sys

GARBAGE = 2000


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def flac_layout(data):
    """The block size and the byte offset of every audio frame of a fixed-block-size stream."""
    if data[:4] != b"fLaC":
        raise ValueError("not a FLAC stream")
    pos, streaminfo = 4, None
    while True:
        last, kind = data[pos] & 0x80, data[pos] & 0x7F
        length = int.from_bytes(data[pos + 1:pos + 4], "big")
        if kind == 0:
            streaminfo = data[pos + 4:pos + 4 + length]
        pos += 4 + length
        if last:
            break
    min_block, max_block = struct.unpack(">HH", streaminfo[:4])
    if min_block != max_block:
        raise ValueError("variable block size")

    # A frame header: sync code, the block size and rate codes, the frame number in UTF-8 form and
    # optional size and rate bytes, guarded by a CRC-8. Each frame's number is one more than the
    # last, which rules out sync codes that happen to occur inside the audio data.
    offsets = []
    while pos < len(data):
        if data[pos:pos + 2] == b"\xff\xf8":
            head = frame_header_length(data, pos)
            if head and crc8(data[pos:pos + head - 1]) == data[pos + head - 1] and \
                    frame_number(data, pos + 4) == len(offsets):
                offsets.append(pos)
                pos += head
                continue
        pos += 1
    return min_block, offsets


def with_total(flac, total):
    """`flac` with STREAMINFO, the first block, announcing `total` frames: the total is the low 4 bits
    of byte 21 and bytes 22 to 25."""
    data = bytearray(flac)
    data[21] = (data[21] & 0xF0) | (total >> 32)
    data[22:26] = (total & 0xFFFFFFFF).to_bytes(4, "big")
    return bytes(data)


def utf8_length(lead):
    """Bytes of the UTF-8-like number whose first byte is `lead` (0 when no number starts so)."""
    ones = 8 - (~lead & 0xFF).bit_length()
    return 1 if ones == 0 else ones if 2 <= ones <= 7 else 0


def frame_header_length(data, pos):
    if pos + 5 > len(data):
        return 0
    size_code, rate_code = data[pos + 2] >> 4, data[pos + 2] & 0x0F
    number_bytes = utf8_length(data[pos + 4])
    if number_bytes == 0:
        return 0
    extra = {6: 1, 7: 2}.get(size_code, 0) + {12: 1, 13: 2, 14: 2}.get(rate_code, 0)
    return 4 + number_bytes + extra + 1


def frame_number(data, pos):
    count = utf8_length(data[pos])
    value = data[pos] & (0xFF >> (count + 1)) if count > 1 else data[pos]
    for b in data[pos + 1:pos + count]:
        value = (value << 6) | (b & 0x3F)
    return value


def ogg_crc(page):
    crc = 0
    for b in page:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def ogg_pages(data):
    pos = 0
    while pos < len(data):
        if data[pos:pos + 4] != b"OggS":
            raise ValueError("no Ogg page at byte %d" % pos)
        segments = data[pos + 26]
        end = pos + 27 + segments + sum(data[pos + 27:pos + 27 + segments])
        yield pos, end
        pos = end


def granule(data, page):
    return struct.unpack("<q", data[page + 6:page + 14])[0]


def riff_layout(data):
    """Byte order, size fields, first sample byte and block align of a RIFF, RIFX or RF64 file.

    The size fields are the ones a recorder writes when it closes the file, as (offset, width): the
    RIFF size and the data size, in the ds64 chunk (8 bytes each) for RF64."""
    if data[:4] not in (b"RIFF", b"RIFX", b"RF64") or data[8:12] != b"WAVE":
        raise ValueError("not a RIFF WAVE file")
    order = ">" if data[:4] == b"RIFX" else "<"
    sizes = {"riff": (4, 4)}
    align, pos = None, 12
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack(order + "I", data[pos + 4:pos + 8])[0]
        if chunk == b"ds64":
            sizes = {"riff": (pos + 8, 8), "data": (pos + 16, 8)}
        elif chunk == b"fmt ":
            align = struct.unpack(order + "H", data[pos + 20:pos + 22])[0]
        elif chunk == b"data":
            sizes.setdefault("data", (pos + 4, 4))
            return order, sizes, pos + 8, align
        pos += 8 + size + (size & 1)
    raise ValueError("no data chunk")


def with_sizes(data, order, sizes, value, names=("riff", "data")):
    out = bytearray(data)
    for name in names:
        at, width = sizes[name]
        out[at:at + width] = value.to_bytes(width, "big" if order == ">" else "little")
    return bytes(out)


def field(data, order, at_width):
    at, width = at_width
    return int.from_bytes(data[at:at + width], "big" if order == ">" else "little")


def damage_wav(folder, write, facts):
    def read(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    wav = read("call.wav")
    order, sizes, start, align = riff_layout(wav)
    frames = field(wav, order, sizes["data"]) // align
    if len(wav) != start + frames * align or align < 2:
        raise ValueError("call.wav holds more than its data chunk, or frames of one byte")

    kept = frames * 6 // 10
    write("cut_short.wav", wav[:start + kept * align])
    write("cut_mid_frame.wav", wav[:start + kept * align + align // 2])
    for name in ("cut_short.wav", "cut_mid_frame.wav"):
        facts[name] = {"frames_before": kept, "announced": frames}

    for source, name in (("call.wav", "sizes_0.wav"), ("call_rifx.wav", "sizes_0_rifx.wav"),
                         ("call_rf64.wav", "sizes_0_rf64.wav")):
        data = read(source)
        layout = riff_layout(data)
        write(name, with_sizes(data, *layout[:2], 0))
        frames = (len(data) - layout[2]) // layout[3]
        # RF64's data chunk keeps its mark of a size unknown beside ds64's sizes of 0, as a writer to a
        # pipe leaves them: nothing is announced
        facts[name] = {"frames_before": frames, "announced": frames if data[:4] == b"RF64" else 0}

    write("sizes_ffffffff.wav", with_sizes(wav, order, sizes, 0xFFFFFFFF))
    facts["sizes_ffffffff.wav"] = {"frames_before": frames, "announced": frames}

    header = with_sizes(with_sizes(wav, order, sizes, start - 8, ("riff",)), order, sizes, 0, ("data",))
    write("sizes_of_header.wav", header)
    facts["sizes_of_header.wav"] = {"frames_before": frames, "announced": 0}

    write("sizes_0_no_frame.wav", with_sizes(wav[:start + align - 1], order, sizes, 0))
    facts["sizes_0_no_frame.wav"] = {"frames_before": 0, "announced": 0}

    info = b"INFO" + b"INAM" + struct.pack("<I", 6) + b"call\0\0"
    listed = bytearray(wav[:start] + b"LIST" + struct.pack("<I", len(info)) + info)
    listed[sizes["data"][0]:sizes["data"][0] + 4] = bytes(4)
    listed[4:8] = struct.pack("<I", len(listed) - 8)
    write("empty_data_then_list.wav", bytes(listed))
    facts["empty_data_then_list.wav"] = {"frames_before": 0, "announced": 0}


def opus_head(data):
    """The OpusHead packet of an Ogg stream's first page; None for Vorbis."""
    start, end = next(ogg_pages(data))
    body = data[start + 27 + data[start + 26]:end]
    return body if body.startswith(b"OpusHead") else None


def pre_skip(data):
    """The granule positions an Ogg stream's decoder drops at its start: an Opus stream's pre-skip, 0
    for Vorbis."""
    head = opus_head(data)
    return struct.unpack("<H", head[10:12])[0] if head else 0


def granules_per_frame(data):
    """Opus granule positions count samples at 48000 Hz, and a reader decodes at the rate the OpusHead
    names where libopus decodes at it (8, 12, 16 or 24 kHz), else at 48000 Hz; Vorbis counts frames."""
    head = opus_head(data)
    rate = struct.unpack("<I", head[12:16])[0] if head else 48000
    return 48000 // rate if rate in (8000, 12000, 16000, 24000) else 1


def frames_through(data, page):
    """The frames a reader decodes from an Ogg Vorbis or Opus stream up to the end of the page that
    starts at byte `page`: its granule position less the pre-skip, at the rate decoded at."""
    return max(granule(data, page) - pre_skip(data), 0) // granules_per_frame(data)


def frames_of_cut(data, end):
    """The frames a reader decodes from an Ogg Vorbis or Opus stream cut at byte `end`: those through
    the last whole page that completes a packet."""
    frames = 0
    for start, stop in ogg_pages(data):
        if stop > end:
            break
        if granule(data, start) != -1:
            frames = frames_through(data, start)
    return frames


def with_serial(data, serial):
    """The stream with every page given serial number `serial`, and so a checksum of its own."""
    out = bytearray(data)
    for start, end in ogg_pages(data):
        out[start + 14:start + 18] = struct.pack("<I", serial)
        out[start + 22:start + 26] = bytes(4)
        out[start + 22:start + 26] = struct.pack("<I", ogg_crc(out[start:end]))
    return bytes(out)


def with_pages_damaged(data):
    """The stream with the last byte of every page changed, so that no page's checksum holds."""
    out = bytearray(data)
    for start, end in ogg_pages(data):
        out[end - 1] ^= 0x55
    return bytes(out)


def damage_ogg_ends_and_links(read, write, facts, suffix, other_links):
    """The files cut, missing a page or chained made of call<suffix> (Vorbis or Opus); `other_links`
    are the sources of second links of another channel count or rate, with the names to write."""
    ogg = read("call" + suffix)
    pages = list(ogg_pages(ogg))
    audio = [(start, end) for start, end in pages if granule(ogg, start) > 0]  # header pages are at 0
    if ogg[pages[-1][0] + 5] & 4 == 0 or len(audio) < 3:
        raise ValueError("call%s does not end with an end-of-stream page after three audio pages" % suffix)
    total = frames_through(ogg, pages[-1][0])

    for name, end in (("cut_50", len(ogg) * 50 // 100), ("cut_90", len(ogg) * 90 // 100),
                      ("cut_at_page", audio[len(audio) // 2][1])):
        write(name + suffix, ogg[:end])
        facts[name + suffix] = {"frames_before": frames_of_cut(ogg, end)}

    # The packets completed on a page end at its granule position; what follows a gap cannot be
    # placed in time.
    start, end = audio[len(audio) // 2]
    missing = ogg[:start] + ogg[end:]
    write("missing_page" + suffix, missing)
    before = audio[len(audio) // 2 - 1]
    facts["missing_page" + suffix] = {"frames_before": frames_through(ogg, before[0]),
                                      "bytes_left": len(missing) - before[1]}

    serial = struct.unpack("<I", ogg[14:18])[0]
    second = with_serial(ogg, (serial + 1) & 0xFFFFFFFF)
    write("chained" + suffix, ogg + second)

    for source, name in other_links:
        other = with_serial(read(source), (serial + 1) & 0xFFFFFFFF)
        write(name, ogg + other)
        facts[name] = {"frames_before": total, "bytes_left": len(other)}

    second_audio = [(start, end) for start, end in ogg_pages(second) if granule(second, start) > 0]
    start, end = second_audio[len(second_audio) // 2]
    missing = ogg + second[:start] + second[end:]
    write("chained_missing_page" + suffix, missing)
    before = second_audio[len(second_audio) // 2 - 1]
    facts["chained_missing_page" + suffix] = {"frames_before": total + frames_through(second, before[0]),
                                              "bytes_left": len(missing) - len(ogg) - before[1]}

    cut = ogg[:pages[-1][0]] + second
    write("chained_first_link_cut" + suffix, cut)
    facts["chained_first_link_cut" + suffix] = {"frames_before": frames_of_cut(ogg, pages[-1][0]),
                                                "bytes_left": len(second)}

    # The second link cannot begin where its first pages are lost: its first page, whose lengths run
    # past the end of the file here, or one of its header pages (the pages at granule position 0).
    # The pages after the first link cannot be placed in time.
    past_end = second[:26] + b"\xff" * 256 + second[27 + second[26]:]
    if 27 + 255 + 255 * 255 <= len(past_end):
        raise ValueError("the second link of chained%s holds a whole page of the largest size" % suffix)
    second_pages = list(ogg_pages(second))
    headers = [(start, end) for start, end in second_pages if granule(second, start) == 0]
    if len(headers) < 2:
        raise ValueError("the second link of chained%s holds its headers on one page" % suffix)
    head_end, last_header = second_pages[0][1], headers[-1]
    for name, after in (("chained_second_head_past_end", past_end),
                        ("chained_second_head_lost", second[head_end:]),
                        ("chained_second_headers_lost", second[:last_header[0]] + second[last_header[1]:])):
        write(name + suffix, ogg + after)
        facts[name + suffix] = {"frames_before": total, "bytes_left": len(after)}
    write("chained_cut_after_second_head" + suffix, ogg + second[:head_end])
    facts["chained_cut_after_second_head" + suffix] = {"frames_before": total}
    # A second link that kept its first page alone, with a whole third link after it: the two began
    # together as streams side by side do, but the third reaches its audio while the second shows no
    # other page.
    after = second[:head_end] + with_serial(ogg, (serial + 2) & 0xFFFFFFFF)
    write("chained_second_head_only" + suffix, ogg + after)
    facts["chained_second_head_only" + suffix] = {"frames_before": total, "bytes_left": len(after)}

    write("chained_first_link_damaged" + suffix, with_pages_damaged(ogg) + second)
    facts["chained_first_link_damaged" + suffix] = {"unplaced": len(ogg)}
    write("chained_junk_between" + suffix, ogg + random.Random(9).randbytes(1000) + second)
    facts["chained_junk_between" + suffix] = {"unplaced": 1000}
    write("chained_second_link_damaged" + suffix, ogg + with_pages_damaged(second))
    facts["chained_second_link_damaged" + suffix] = {"unplaced": len(second)}
    starts_damaged = bytearray(second)
    for start, _ in ogg_pages(second):
        starts_damaged[start] ^= 0x55
    if b"OggS" in starts_damaged:
        raise ValueError("the second link of chained%s holds the capture pattern inside a page" % suffix)
    write("chained_second_starts_damaged" + suffix, ogg + bytes(starts_damaged))
    facts["chained_second_starts_damaged" + suffix] = {"unplaced": len(second)}
    write("chained_cut_in_second_head" + suffix, ogg + second[:30])
    facts["chained_cut_in_second_head" + suffix] = {"unplaced": 30}
    write("id3v1_appended" + suffix, ogg + b"TAG" + b"veltrosan test call".ljust(30, b"\0") + bytes(95))


def id3v2_tag(version, body_size, footer):
    """An ID3v2 tag of `version` (3 or 4) with a title frame, padded to `body_size` bytes."""
    text = b"\x00veltrosan test call"  # ISO-8859-1, then the title
    size = len(text)
    frame_size = size.to_bytes(4, "big") if version == 3 else syncsafe(size)
    body = (b"TIT2" + frame_size + b"\x00\x00" + text).ljust(body_size, b"\x00")
    flags = 0x10 if footer else 0
    header = bytes([version, 0, flags]) + syncsafe(len(body))
    return b"ID3" + header + body + (b"3DI" + header if footer else b"")


def syncsafe(value):
    return bytes((value >> shift) & 0x7F for shift in (21, 14, 7, 0))


def damage_flac_frames(write, flac, block, frames, facts):
    """The ID3v2-tagged files and the files with whole frames missing, repeated or not matching MD5."""
    tag3 = id3v2_tag(3, 1024, False)
    tag4 = id3v2_tag(4, 1024, True)
    write("id3_announces_1000.flac", tag3 + with_total(flac, 1000))
    write("id3_streaminfo_cut.flac", tag3 + flac[:28])

    middle = len(frames) // 2
    if middle + 3 > len(frames):
        raise ValueError("too few audio frames")
    one = flac[:frames[middle]] + flac[frames[middle + 1]:]
    two = flac[:frames[middle]] + flac[frames[middle + 2]:]
    for name, data, tag in (("frame_missing.flac", one, b""),
                            ("frames_missing_no_total.flac", with_total(two, 0), b""),
                            ("id3_frames_missing.flac", two, tag4)):
        write(name, tag + data)
        # The bytes from the end of the last frame before the hole to the end of the file.
        facts[name] = {"frames_before": middle * block, "bytes_left": len(data) - frames[middle]}

    repeated = flac[:frames[middle + 1]] + flac[frames[middle]:]
    write("frame_repeated.flac", repeated)
    facts["frame_repeated.flac"] = {"frames_before": (middle + 1) * block,
                                    "bytes_left": len(repeated) - frames[middle + 1]}

    # STREAMINFO's MD5 signature is its last 16 bytes, bytes 26 to 41 of the file.
    changed = bytearray(flac)
    changed[30] ^= 0x01
    write("md5_mismatch.flac", bytes(changed))


def damage_ogg_flac(folder, write, facts):
    """Ogg FLAC announcing another total, cut at a page boundary, missing a page, and chained."""
    with open(os.path.join(folder, "call.oga"), "rb") as f:
        oga = f.read()
    pages = list(ogg_pages(oga))
    audio = [(start, end) for start, end in pages if granule(oga, start) > 0]  # header pages are at 0
    if len(audio) < 3:
        raise ValueError("too few audio pages")

    # The first page holds only the mapping's first packet: 0x7F "FLAC", the version, the count of
    # header packets (9 bytes), then "fLaC" and STREAMINFO, whose total is at bytes 21 to 25 of the
    # FLAC stream.
    announce = bytearray(oga)
    start, end = pages[0]
    total = start + 27 + oga[start + 26] + 9 + 21
    announce[total] &= 0xF0
    announce[total + 1:total + 5] = (1000).to_bytes(4, "big")
    announce[start + 22:start + 26] = bytes(4)
    announce[start + 22:start + 26] = struct.pack("<I", ogg_crc(announce[start:end]))
    write("announces_1000.oga", bytes(announce))

    # A page's granule position counts the samples of the frames completed on it and before it.
    write("cut_at_page.oga", oga[:audio[-2][1]])
    facts["cut_at_page.oga"] = {"frames_before": granule(oga, audio[-2][0])}

    start, end = audio[len(audio) // 2]
    missing = oga[:start] + oga[end:]
    write("missing_page.oga", missing)
    before = audio[len(audio) // 2 - 1]
    facts["missing_page.oga"] = {"frames_before": granule(oga, before[0]),
                                 "bytes_left": len(missing) - before[1]}

    second = with_serial(oga, struct.unpack("<I", oga[14:18])[0] + 1)
    write("chained.oga", oga + second)
    headless = second[pages[0][1]:]
    write("chained_second_head_lost.oga", oga + headless)
    facts["chained_second_head_lost.oga"] = {"frames_before": granule(oga, pages[-1][0]),
                                             "bytes_left": len(headless)}

    write("junk_between_pages.oga", oga[:start] + random.Random(11).randbytes(1000) + oga[start:])
    facts["junk_between_pages.oga"] = {"unplaced": 1000}


def folder_files(folder):
    """read(name) and write(name, data) of the files in `folder`."""
    def read(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    def write(name, data):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)

    return read, write


def main():
    folder = sys.argv[1]
    read, write = folder_files(folder)

    flac = read("call.flac")
    block, frames = flac_layout(flac)
    facts = {}

    write("announces_1000.flac", with_total(flac, 1000))

    middle = len(frames) // 2
    garbage = random.Random(7).randbytes(GARBAGE)
    damaged = flac[:frames[middle]] + garbage + flac[frames[middle]:]
    write("garbage_inside.flac", damaged)
    facts["garbage_inside.flac"] = {"frames_before": middle * block, "bytes_left": len(damaged) - frames[middle]}

    changed = bytearray(flac)
    changed[(frames[middle] + frames[middle + 1]) // 2] ^= 0x55
    write("damaged_frame.flac", bytes(changed))
    facts["damaged_frame.flac"] = {"frames_before": middle * block, "bytes_left": len(flac) - frames[middle]}

    write("tagged.flac", flac + b"TAG" + b"veltrosan test call".ljust(30, b"\0") + bytes(95))

    if len(frames) < 2 or frames[1] <= 100:
        raise ValueError("a whole audio frame lies within the first 100 bytes")
    write("first_100_bytes.flac", flac[:100])

    quarter = len(frames) * 3 // 4
    if frames[quarter + 1] - frames[quarter] <= 100:
        raise ValueError("the frame to cut holds 100 bytes or less")
    write("cut_short.flac", flac[:frames[quarter] + 100])
    facts["cut_short.flac"] = {"frames_before": quarter * block}

    damage_flac_frames(write, flac, block, frames, facts)
    damage_ogg_flac(folder, write, facts)

    ogg = read("call.ogg")
    pages = list(ogg_pages(ogg))
    audio = [(start, end) for start, end in pages if granule(ogg, start) > 0]  # header pages are at 0

    # The first audio page claims a position 90 % of the stream later than its own, as if the
    # stream started close to its end; it keeps a valid checksum, so that no page is lost.
    moved = bytearray(ogg)
    start, end = audio[0]
    moved[start + 6:start + 14] = struct.pack("<q", granule(ogg, start) + granule(ogg, audio[-1][0]) * 9 // 10)
    moved[start + 22:start + 26] = bytes(4)
    moved[start + 22:start + 26] = struct.pack("<I", ogg_crc(moved[start:end]))
    write("damaged_positions.ogg", bytes(moved))

    damage_wav(folder, write, facts)
    damage_ogg_ends_and_links(read, write, facts, ".ogg", (("call_other_rate.ogg", "chained_other_rate.ogg"),
                                                           ("call_mono.ogg", "chained_other_channels.ogg")))
    damage_ogg_ends_and_links(read, write, facts, ".opus", (("call_mono.opus", "chained_other_channels.opus"),))
    for name in ("call.oga", "call.ogg", "call.opus"):
        write("id3_" + name, id3v2_tag(3, 1024, False) + read(name))
    print(json.dumps(facts))


if __name__ == "__main__":
    main()

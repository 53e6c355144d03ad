/*
 * Turns the pages the Ogg walk gives into the bytes of a native FLAC stream. next_page feeds each
 * page to libogg's stream state, next_packet pulls packets out of it, take strips the mapping
 * header from the first packet and records where each packet ends, and read copies packet bytes
 * into the caller's buffer. Damage noted on the way waits in ahead_ until read reaches the bytes
 * after it.
 */
#include "audio/ogg_flac_packets.hpp"

#include <algorithm>

#include "audio/decoder.hpp"

namespace veltrosan::audio::decoding {
namespace {

constexpr std::size_t kMappingHeader = 9;

}  // namespace

OggFlacPackets::OggFlacPackets(const std::string& path, std::uint64_t start)
    : path_(path), walk_(path, start) {}

OggFlacPackets::~OggFlacPackets() {
    // stream_ is initialised only once serial_ is set, in next_page.
    if (serial_) ogg_stream_clear(&stream_);
}

std::size_t OggFlacPackets::read(std::span<unsigned char> buffer, std::optional<std::string>& damage) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        if (at_ == packet_.size() && !next_packet()) break;
        if (ahead_) {
            // Damage met after bytes were given ends this call, so that it is reported with the
            // bytes that follow it.
            if (got > 0) break;
            if (!damage) damage = std::move(ahead_);
            ahead_.reset();
        }
        const std::size_t n = std::min(buffer.size() - got, packet_.size() - at_);
        std::copy_n(packet_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin() + got);
        at_ += n;
        got += n;
    }
    // Damage with no packet after it is still reported at the end.
    if (got == 0 && ahead_ && !damage) damage = std::move(ahead_);
    return got;
}

std::uint64_t OggFlacPackets::file_end(std::uint64_t position) {
    // With ends (100, 4096) and (250, 8192), position 250 pops both and gives 8192.
    while (!ends_.empty() && ends_.front().first <= position) {
        last_end_ = ends_.front().second;
        ends_.pop_front();
    }
    return last_end_;
}

void OggFlacPackets::note(const char* damage) {
    if (!ahead_) ahead_ = damage;
}

bool OggFlacPackets::next_packet() {
    for (;;) {
        if (serial_) {
            ogg_packet packet;
            const int got = ogg_stream_packetout(&stream_, &packet);
            if (got > 0) {
                take(packet);
                return true;
            }
            // A negative result marks a hole; the loop then tries the next packet.
            if (got < 0) note("a gap in the data");
            if (got != 0) continue;
        }
        if (!next_page()) return false;
    }
}

void OggFlacPackets::take(const ogg_packet& packet) {
    std::span<const unsigned char> bytes(packet.packet, static_cast<std::size_t>(packet.bytes));
    if (first_) {
        first_ = false;
        // 0x7F "FLAC", the mapping's major and minor version, the count of header packets.
        if (bytes.size() < kMappingHeader || bytes[5] != 1) {
            fail(path_, "it uses an Ogg FLAC mapping other than version 1, which is not read");
        }
        bytes = bytes.subspan(kMappingHeader);
    }
    packet_ = bytes;
    at_ = 0;
    // Counts stripped bytes only, so positions match what read gives.
    stream_end_ += bytes.size();
    ends_.emplace_back(stream_end_, page_end_);
}

bool OggFlacPackets::next_page() {
    OggWalk::Piece* piece = walk_.next();
    // Rethrows a failure or refusal of the walk before a null piece is taken as the end.
    walk_.check();
    if (piece == nullptr) return false;
    ogg_page page = piece->page();
    if (!serial_) {
        serial_ = ogg_page_serialno(&page);
        ogg_stream_init(&stream_, *serial_);
    } else if (ogg_page_bos(&page)) {
        fail(path_, "it holds chained Ogg FLAC links, which are not read");
    }
    if (ogg_stream_pagein(&stream_, &page) != 0) note("lost sync");
    page_end_ = piece->file_end;
    return true;
}

}  // namespace veltrosan::audio::decoding

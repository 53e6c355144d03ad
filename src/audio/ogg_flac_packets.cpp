#include "audio/ogg_flac_packets.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "audio/decoder.hpp"

namespace veltrosan::audio::decoding {
namespace {

constexpr std::size_t kMappingHeader = 9, kChunk = 1 << 16;

}  // namespace

OggFlacPackets::OggFlacPackets(const std::string& path, std::FILE* file) : path_(path), file_(file) {
    ogg_sync_init(&sync_);
}

OggFlacPackets::~OggFlacPackets() {
    if (serial_) ogg_stream_clear(&stream_);
    ogg_sync_clear(&sync_);
}

std::size_t OggFlacPackets::read(std::span<unsigned char> buffer, std::optional<std::string>& damage) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        if (at_ == packet_.size() && !next_packet()) break;
        if (ahead_) {
            if (got > 0) break;
            if (!damage) damage = std::move(ahead_);
            ahead_.reset();
        }
        const std::size_t n = std::min(buffer.size() - got, packet_.size() - at_);
        std::copy_n(packet_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin() + got);
        at_ += n;
        got += n;
    }
    if (got == 0 && ahead_ && !damage) damage = std::move(ahead_);
    return got;
}

std::uint64_t OggFlacPackets::file_end(std::uint64_t position) {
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
    stream_end_ += bytes.size();
    ends_.emplace_back(stream_end_, page_end_);
}

bool OggFlacPackets::next_page() {
    ogg_page page;
    for (;;) {
        const long seek = ogg_sync_pageseek(&sync_, &page);
        if (seek > 0) {
            offset_ += static_cast<std::uint64_t>(seek);
            break;
        }
        if (seek < 0) {  // bytes that begin no page with a valid checksum
            offset_ += static_cast<std::uint64_t>(-seek);
            note("lost sync");
            continue;
        }
        char* into = ogg_sync_buffer(&sync_, kChunk);
        if (into == nullptr) throw std::bad_alloc();
        const std::size_t got = std::fread(into, 1, kChunk, file_);
        if (got == 0) {
            if (std::ferror(file_)) fail(path_, std::strerror(errno));
            return false;
        }
        ogg_sync_wrote(&sync_, static_cast<long>(got));
    }
    const int serial = ogg_page_serialno(&page);
    if (!serial_) {
        serial_ = serial;
        ogg_stream_init(&stream_, serial);
    } else if (ended_ || serial != *serial_) {
        fail(path_, "it holds more than one Ogg logical stream, which is not read for FLAC");
    }
    if (ogg_stream_pagein(&stream_, &page) != 0) note("lost sync");
    ended_ = ogg_page_eos(&page) != 0;
    page_end_ = offset_;
    return true;
}

}  // namespace veltrosan::audio::decoding

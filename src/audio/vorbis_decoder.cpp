#include <ogg/ogg.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/decoder.hpp"

namespace veltrosan::audio::decoding {
namespace {

// "serial number N: " and the codec of the stream whose first page is `page`.
std::string described(const ogg_page& page) {
    const std::string serial =
        "serial number " + std::to_string(static_cast<std::uint32_t>(ogg_page_serialno(&page)));
    const std::string_view body(reinterpret_cast<const char*>(page.body),
                                static_cast<std::size_t>(page.body_len));
    if (!ogg_page_bos(&page)) return serial + ": its first page missing";
    if (!body.starts_with("\x01vorbis") || body.size() < 12) return serial + ": not Vorbis";
    const int channels = static_cast<unsigned char>(body[11]);
    return serial + ": Vorbis, " + std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

// An Ogg file's bytes as libvorbisfile reads them, passed on page by page as libogg finds the pages
// (and the bytes between them as they are), so that the logical streams are known before their
// audio is decoded. libvorbisfile reads the first Vorbis stream it meets and drops the pages of any
// stream beside it without a word: a page of one stream after another stream began, while the first
// has not ended, stops the bytes with a description of the streams. A link that takes the serial
// number of the link before it, which libvorbisfile would read as that link going on after a gap,
// is passed on under a serial number of its own.
class OggPages {
public:
    explicit OggPages(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
        if (!file_) fail(path, std::strerror(errno));
        ogg_sync_init(&sync_);
    }
    ~OggPages() { ogg_sync_clear(&sync_); }
    OggPages(const OggPages&) = delete;
    OggPages& operator=(const OggPages&) = delete;

    // libvorbisfile's read callback.
    static std::size_t read(void* buffer, std::size_t size, std::size_t count, void* self) {
        OggPages& me = *static_cast<OggPages*>(self);
        auto* bytes = static_cast<unsigned char*>(buffer);
        const std::size_t wanted = size * count;
        std::size_t done = 0;
        while (done < wanted) {
            if (me.at_ == me.out_.size() && !me.next()) break;
            const std::size_t n = std::min(wanted - done, me.out_.size() - me.at_);
            std::memcpy(bytes + done, me.out_.data() + me.at_, n);
            done += n;
            me.at_ += n;
        }
        return done / size;
    }

    std::optional<std::string> side_by_side;     // the streams found side by side
    std::optional<std::uint32_t> shared_serial;  // the serial number of links that share one

private:
    struct Stream {
        std::uint32_t serial;
        std::string description;
    };

    // Puts the next page, or the bytes up to it, into out_; false at the end of the file or where
    // streams are side by side.
    bool next() {
        out_.clear();
        at_ = 0;
        while (!side_by_side) {
            const unsigned char* from = sync_.data + sync_.returned;
            ogg_page page;
            const long n = ogg_sync_pageseek(&sync_, &page);
            if (n < 0) {
                out_.assign(from, from - n);
                return true;
            }
            if (n > 0) {
                out_.assign(page.header, page.header + page.header_len);
                out_.insert(out_.end(), page.body, page.body + page.body_len);
                return take(page.header_len);
            }
            constexpr long kReadSize = 1 << 16;
            char* buffer = ogg_sync_buffer(&sync_, kReadSize);
            const std::size_t got = std::fread(buffer, 1, kReadSize, file_.get());
            if (got == 0) {  // what is left holds no whole page, and is passed on as it is
                out_.assign(sync_.data + sync_.returned, sync_.data + sync_.fill);
                ogg_sync_reset(&sync_);
                return !out_.empty();
            }
            ogg_sync_wrote(&sync_, static_cast<long>(got));
        }
        return false;
    }

    // Follows the streams through the page in out_, whose header takes `header_length` bytes, and
    // gives it a serial number of its own where its link shares one with the link before.
    bool take(long header_length) {
        ogg_page page{out_.data(), header_length, out_.data() + header_length,
                      static_cast<long>(out_.size()) - header_length};
        const auto serial = static_cast<std::uint32_t>(ogg_page_serialno(&page));
        auto stream = std::ranges::find(open_, serial, &Stream::serial);
        const bool begins = ogg_page_bos(&page) && stream == open_.end();
        if (begins) {
            // libvorbisfile begins a link with every first page of a serial number other than the
            // one it reads.
            renumbered_from_.reset();
            if (shown_ == serial) {
                renumbered_from_ = serial;
                shared_serial = serial;
            }
            shown_ = serial + (renumbered_from_ ? 1 : 0);
            stream = open_.insert(open_.end(), {serial, described(page)});
        } else if (stream == open_.end() ? !open_.empty() : stream + 1 != open_.end()) {
            std::string streams = open_.front().description;
            for (auto other = open_.begin() + 1; other != open_.end(); ++other)
                streams += "; " + other->description;
            if (stream == open_.end()) streams += "; " + described(page);
            side_by_side = "it holds more than one Ogg logical stream at once (" + streams +
                           "), which is not read as one call";
            return false;
        }
        if (!begins && stream != open_.end()) {
            // Streams begun before this one and never continued were cut short.
            stream = open_.erase(open_.begin(), stream);
        }
        if (ogg_page_eos(&page) && stream != open_.end()) open_.erase(stream);
        if (renumbered_from_ == serial) {
            const std::uint32_t shown = *shown_;
            for (int i = 0; i < 4; ++i) out_[14 + i] = static_cast<unsigned char>(shown >> (8 * i));
            ogg_page_checksum_set(&page);
        }
        return true;
    }

    std::unique_ptr<std::FILE, FileCloser> file_;
    ogg_sync_state sync_{};
    std::vector<unsigned char> out_;                // a page or the bytes before one, to pass on
    std::size_t at_ = 0;                            // of out_, passed on so far
    std::vector<Stream> open_;                      // begun and not ended, in the order they began
    std::optional<std::uint32_t> shown_;            // the serial number of the link libvorbisfile reads
    std::optional<std::uint32_t> renumbered_from_;  // that link's own, where it is shown another
};

// Ogg Vorbis through libvorbisfile, read as a stream from the front: the granule positions of the
// pages, which give the length when a file is opened for seeking, are never consulted, and a
// missing or damaged page shows as a hole. Links one after the other (a chained file) are one
// stream while their channel count and rate stay the same, also where a link shares its serial
// number with the link before, with a warning. A stream ends with a page that says so; one that
// ends without it was cut short, and is read for its whole pages with a warning. Streams side by
// side are refused.
class VorbisDecoder final : public Decoder {
public:
    explicit VorbisDecoder(const std::string& path) : path_(path), size_(size_of(path)), pages_(path) {
        const ov_callbacks callbacks{OggPages::read, nullptr, nullptr, nullptr};
        const int opened = ov_open_callbacks(&pages_, &vorbis_, nullptr, 0, callbacks);
        if (pages_.side_by_side || opened != 0) {
            if (opened == 0) ov_clear(&vorbis_);
            fail(path,
                 pages_.side_by_side.value_or("its Vorbis headers cannot be read (" + reason(opened) + ")"));
        }
        const vorbis_info* info = ov_info(&vorbis_, -1);
        rate = static_cast<int>(info->rate);
        channels = static_cast<std::size_t>(info->channels);
    }
    ~VorbisDecoder() override { ov_clear(&vorbis_); }
    VorbisDecoder(const VorbisDecoder&) = delete;
    VorbisDecoder& operator=(const VorbisDecoder&) = delete;

    std::size_t read(std::span<float> block) override {
        float** pcm = nullptr;
        long got = 0;
        for (;;) {
            // libvorbisfile goes on from a link's end-of-stream page into the next link and reports a
            // hole as it starts that link; after a link that ended without that page the hole is
            // one indeed.
            const int link = vorbis_.current_link;
            const bool link_ended = vorbis_.os.e_o_s != 0;
            got = ov_read_float(&vorbis_, &pcm, static_cast<int>(block.size() / channels), nullptr);
            if (got != OV_HOLE || vorbis_.current_link == link || !link_ended) break;
        }
        if (pages_.side_by_side) fail(path_, *pages_.side_by_side);
        if (got < 0) broken(path_, decoded_, size_ - good_end_, reason(static_cast<int>(got)));
        if (got == 0) {
            if (!ended_ && pages_.shared_serial) {
                warnings.push_back("holds chained Ogg links that share the serial number " +
                                   std::to_string(*pages_.shared_serial));
            }
            if (!ended_ && vorbis_.os.e_o_s == 0) warnings.push_back(without_end_of_stream(decoded_));
            ended_ = true;
            return 0;
        }
        const vorbis_info* info = ov_info(&vorbis_, -1);
        if (static_cast<std::size_t>(info->channels) != channels || info->rate != rate) {
            broken(path_, decoded_, size_ - good_end_, "a chained stream of another channel count or rate");
        }
        const auto frames = static_cast<std::size_t>(got);
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t f = 0; f < frames; ++f) block[f * channels + c] = pcm[c][f];
        }
        decoded_ += got;
        good_end_ = static_cast<std::uintmax_t>(ov_raw_tell(&vorbis_));
        return frames;
    }

private:
    static std::string reason(int code) {
        switch (code) {
            case OV_HOLE:
                return "a gap in the data";
            case OV_EBADLINK:
                return "a damaged stream section";
            case OV_EREAD:
                return "a read error";
            case OV_ENOTVORBIS:
                return "no Vorbis data";
            case OV_EBADHEADER:
                return "a damaged header";
            default:
                return "decoder error " + std::to_string(code);
        }
    }

    std::string path_;
    std::uintmax_t size_;
    OggPages pages_;
    OggVorbis_File vorbis_{};
    std::int64_t decoded_ = 0;
    std::uintmax_t good_end_ = 0;  // the byte after the last page that gave samples
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<Decoder> open_vorbis(const std::string& path) {
    return std::make_unique<VorbisDecoder>(path);
}

}  // namespace veltrosan::audio::decoding

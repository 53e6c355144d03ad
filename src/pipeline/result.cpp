/*
 * Writes the result of one call. writeresult builds a processing record: a new uuid, the operation
 * and command, the file names as valid UTF-8, the recorded groups under CONFIG, the UTC process
 * date and the list of created parts. When signing is on, it signs that record together with the
 * call's parts and verifies the signature. It then wraps every part except uuid, tool and origin
 * in a one-element list and dumps the whole as JSON. The file goes through TempFile, which creates
 * an exclusive temporary in the target's folder, writes it fully, syncs it, closes it and renames
 * it over the target. Any throw before the rename makes TempFile's destructor delete the
 * temporary. maskrecordedgroups changes the groups in place and is meant to run before
 * writeresult.
 */
#include "pipeline/result.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "config/aux.hpp"
#include "console/printplus.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

namespace veltrosan::pipeline {
namespace {

// The parts of a result file this processing made, as paths into the file: "name[0]" is the one
// element of the list under "name".
Value created_parts() {
    // The paths mirror the shape of dataout: the parts that writeresult wraps in a one-element
    // list are named by index 0.
    return Value::list(
        {"uuid", "tool", "project[0]", "origin", "main[0]", "call[0]", "speaker[0]", "dialog[0]"});
}

[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw std::runtime_error(what + ": " + std::strerror(err));
}

// A file created under a fresh name beside the result; removed again unless it was renamed into
// place. Its failures name the result: the temporary name is removed with it and means nothing to
// the user.
class TempFile {
public:
    explicit TempFile(const std::filesystem::path& target) : target_(target) {
        // A bare file name uses the current folder, so the temporary always sits in the target's
        // folder and the rename stays within one file system.
        const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
        // Cut long names so that the temporary name stays within the file system's name limit.
        std::string stem(1, '.');
        // Only the first 200 bytes of the name are kept; "call.wav" gives ".call.wav.<8 uuid
        // characters>.tmp".
        stem += target.filename().string().substr(0, 200);
        stem += '.';
        for (int attempt = 0; fd_ < 0; ++attempt) {
            path_ = (folder / (stem + uuid4().substr(0, 8) + ".tmp")).string();
            // O_EXCL: never an existing file, nor a symbolic link planted under the name.
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            // A name collision (EEXIST) draws a new name, for up to 101 attempts in all; any other
            // error throws at once.
            if (fd_ < 0 && (errno != EEXIST || attempt == 100)) {
                throw_errno("cannot create a temporary file beside " + target.string(), errno);
            }
        }
    }
    ~TempFile() {
        // Closing here covers a throw between creation and commit; commit sets fd_ to -1 so the
        // descriptor is never closed twice.
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(path_.c_str());
    }
    // Copying is refused because two owners would close and unlink the same file.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                // A write interrupted by a signal before it transferred anything is simply
                // retried.
                if (errno == EINTR) continue;
                write_failed(errno);
            }
            // write may take fewer bytes than offered; the loop goes on with the rest until the
            // view is empty.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Makes the content durable, closes the file and renames it to the target; a symbolic link
    // there is replaced, never followed.
    void commit() {
        // Syncing before the rename ensures that the name never points at content that is not yet
        // on disk.
        if (::fsync(fd_) != 0) write_failed(errno);
        const int fd = fd_;
        // fd_ is cleared before close, so even a failing close is not repeated by the destructor.
        fd_ = -1;
        if (::close(fd) != 0) write_failed(errno);
        if (::rename(path_.c_str(), target_.c_str()) != 0) write_failed(errno);
        // Set only after a successful rename: a failed rename still leaves the destructor to
        // unlink the temporary.
        renamed_ = true;
    }

private:
    [[noreturn]] void write_failed(int err) const { throw_errno("cannot write " + target_.string(), err); }

    std::filesystem::path target_;
    std::string path_;
    int fd_ = -1;
    bool renamed_ = false;
};

void write_replacing(const std::string& path, std::string_view content) {
    TempFile temp(path);
    temp.write_all(content);
    temp.commit();
}

}  // namespace

void maskrecordedgroups(const RecordedGroups& groups) {
    // All seven groups recorded under CONFIG are masked in the same pass.
    for (const Value* group :
         {&groups.diarization, &groups.signature, &groups.level_normalize, &groups.overlap_correction,
          &groups.multiple_channel, &groups.whisper_model, &groups.whisper_transcribe}) {
        config::scramble(*group);
    }
}

std::string processdate_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor, rather than truncation, keeps the microsecond part between 0 and 999999 even for
    // times before 1970.
    const auto since_epoch = floor<microseconds>(when.time_since_epoch());
    const auto seconds_part = floor<seconds>(since_epoch);
    const auto micros = (since_epoch - seconds_part).count();
    const std::time_t t = static_cast<std::time_t>(seconds_part.count());
    std::tm utc{};
    // gmtime_r fails for a year that std::tm cannot hold; the text would otherwise be built from
    // an unfilled struct.
    if (::gmtime_r(&t, &utc) == nullptr)
        throw std::runtime_error("the clock's time cannot be written as a date");
    char text[64];
    std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    // A time 0.25 s past a whole second gets ".250000"; a time exactly on a second gets no
    // fraction.
    if (micros != 0) {
        size += static_cast<std::size_t>(
            std::snprintf(text + size, sizeof text - size, ".%06lld", static_cast<long long>(micros)));
    }
    // The time is always UTC, so the offset is fixed text.
    return std::string(text, size) + "+00:00";
}

void writeresult(const Value& base, const RecordedGroups& groups, const std::string& infile,
                 const std::string& outfile, const std::string& command, const std::string& operation,
                 bool dosignature, const SigningKeys& keys) {
    printft({"Saving Output File.."}, {.ident = 0, .level = 2});

    // filein and fileout hold each invalid byte as U+FFFD, whereas the written file name keeps
    // outfile's raw bytes.
    const Value process = Value::map({
        {"uuid", uuid4()},
        {"operation", operation},
        {"command", command},
        {"filein", unicode::replace_invalid_bytes(infile)},
        {"fileout", unicode::replace_invalid_bytes(outfile)},
        {"CONFIG", Value::map({
                       {"DIARIZATION", groups.diarization},
                       {"SIGNATURE", groups.signature},
                       {"LEVEL_NORMALIZE", groups.level_normalize},
                       {"OVERLAP_CORRECTION", groups.overlap_correction},
                       {"MULTIPLE_CHANNEL", groups.multiple_channel},
                       {"WHISPER_MODEL", groups.whisper_model},
                       {"WHISPER_TRANSCRIBE", groups.whisper_transcribe},
                   })},
        {"processdate", processdate_text(std::chrono::system_clock::now())},
        {"created", created_parts()},
    });

    if (dosignature) {
        // The signed structure holds the parts unwrapped, not in one-element lists, and a process
        // record that has no "signature" yet. A checker must rebuild exactly this structure from
        // the file.
        const Value signstructure = Value::map({
            {"process", process},
            {"uuid", base.at("uuid")},
            {"tool", base.at("tool")},
            {"project", base.at("project")},
            {"origin", base.at("origin")},
            {"main", base.at("main")},
            {"call", base.at("call")},
            {"speaker", base.at("speaker")},
            {"dialog", base.at("dialog")},
        });
        const std::string signature = crypto::signstruct(signstructure, keys.privatekey);
        // A failed verification is only printed as a warning; the file is still written with the
        // signature.
        if (crypto::verifystruct(signstructure, signature, keys.publickey)) {
            printft({"Sucessfull signed data"}, {.ident = 1, .level = 1});
        } else {
            printft({"Warning, Unsucessfull signed data"}, {.ident = 1, .level = 1});
        }
        // The signature is added after signing, so it is not part of the data it covers.
        process["signature"] = signature;
    }

    const Value dataout = Value::map({
        {"uuid", base.at("uuid")},
        {"tool", base.at("tool")},
        {"origin", base.at("origin")},
        {"process", Value::list({process})},
        {"project", Value::list({base.at("project")})},
        {"main", Value::list({base.at("main")})},
        {"call", Value::list({base.at("call")})},
        {"speaker", Value::list({base.at("speaker")})},
        {"dialog", Value::list({base.at("dialog")})},
    });
    // The whole JSON text is built in memory and written in one go through the temporary file.
    write_replacing(outfile + "_0.bvx", json::dump(dataout));

    printft({"..Output File saved"}, {.ident = 0, .level = 2});
}

}  // namespace veltrosan::pipeline

/*
 * Takes a package that arrives on the same stream as its install command, writes it to a session
 * file and hands that file to installPackage. parseStreamedInstall turns the opening payload into
 * a size and flags, from which an InstallSession is built. write() is then called until complete()
 * is true, and finish() gives the verdict. An early failure is kept in refusal_ while the session
 * goes on counting and hashing, so the stream is still taken up to its announced size before the
 * answer.
 */
#include "tvbox/streamed_install.h"

#include "tvbox/shell_parse.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

namespace kestro::tvbox {

namespace fs = std::filesystem;

namespace {

// /data/local/tmp is measured again after this much of a package has arrived.
constexpr uint64_t kTemporarySampleStep = 16u << 20;

// The whole text must be a decimal number that fits in 64 bits. "12x", "-5", an empty text and an
// overflowing number all give nothing.
std::optional<uint64_t> parseStreamSize(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The words after "package install": the options, with -S SIZE taken out.
std::optional<StreamedInstallRequest> requestFromWords(const std::vector<std::string>& words) {
    // Options keep their order: "package install -r -S 1024" gives the flags {"-r"} and the size
    // 1024. If -S is repeated, the last one counts.
    if (words.size() < 2 || words[0] != "package" || words[1] != "install") return std::nullopt;
    StreamedInstallRequest request;
    std::optional<uint64_t> size;
    for (size_t k = 2; k < words.size(); ++k) {
        if (words[k] == "-S") {
            if (k + 1 >= words.size()) return std::nullopt;
            size = parseStreamSize(words[++k]);
            if (!size) return std::nullopt;
        } else {
            request.flags.push_back(words[k]);
        }
    }
    if (!size) return std::nullopt;
    request.size = *size;
    return request;
}

std::string sessionDevicePath() {
    // The generator is seeded once per thread and then kept, so concurrent connections on
    // different threads share no generator state.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> sessionId(100000000, 2147483647);
    return "/data/app/vmdl" + std::to_string(sessionId(generator)) + ".tmp/base.apk";
}

}  // namespace

// Defined here so that the header needs no OpenSSL. good turns false at the first failed step and
// stays so; the install goes on, but its event then has no sha256.
struct InstallSession::Hash {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    bool good = false;
};

std::optional<StreamedInstallRequest> parseStreamedInstall(std::span<const uint8_t> payload, bool abbExec) {
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    constexpr std::string_view execPrefix = "exec:cmd ";
    constexpr std::string_view abbPrefix = "abb_exec:";
    std::vector<std::string> words;
    if (text.starts_with(execPrefix)) {
        // In the shell form a zero byte inside the text has no meaning, and the trailing ones are
        // already gone, so one that is left means this is not such a request.
        if (text.find('\0') != std::string_view::npos) return std::nullopt;
        auto parsed = parseCommandLine(text.substr(execPrefix.size()));
        auto* steps = std::get_if<std::vector<CommandStep>>(&parsed);
        // Just one plain command is accepted. Assignments, redirections and words that need
        // expansion are refused, because the words are used as they stand and no shell runs them.
        if (!steps || steps->size() != 1) return std::nullopt;
        const SimpleCommand& command = steps->front().command;
        if (!command.assignments.empty() || !command.redirections.empty()) return std::nullopt;
        for (const auto& word : command.words) {
            if (!word.isLiteral()) return std::nullopt;
            words.push_back(word.literalText());
        }
    } else if (abbExec && text.starts_with(abbPrefix)) {
        text.remove_prefix(abbPrefix.size());
        // The test is <= so that an empty last word would count too. At the last word end equals
        // text.size(), start becomes one more, and the loop stops. Empty words between two zero
        // bytes are kept.
        for (size_t start = 0; start <= text.size();) {
            const size_t end = std::min(text.find('\0', start), text.size());
            words.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
    } else {
        return std::nullopt;
    }
    return requestFromWords(words);
}

InstallSession::InstallSession(ShellEnvironment& env, StreamedInstallRequest request)
    : request_(std::move(request)),
      dataRoot_(env.dataRoot()),
      devicePath_(sessionDevicePath()),
      hash_(std::make_unique<Hash>()) {
    hash_->good = hash_->context && EVP_DigestInit_ex(hash_->context.get(), EVP_sha256(), nullptr) == 1;
    // Takes the starting level of the temporary folder and sets the next measuring point, before
    // the session has stored anything.
    sampleTemporaryBytes();
    // The session asks for its whole size up front, as a device's does.
    if (const auto free = freeStorage(env); free && request_.size > *free) {
        // Returns with no file and no hostFolder_, so the destructor has nothing to remove.
        // write() and finish() still work on such a session.
        refusal_ = "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]";
        return;
    }
    auto file = resolveDevicePath(dataRoot_, devicePath_);
    if (!file) {
        refusal_ = "Failure [INSTALL_FAILED_INTERNAL_ERROR: no place for the session]";
        return;
    }
    // Set before anything is created, so that the destructor also cleans up when opening the file
    // fails halfway.
    hostFolder_ = file->parent_path();
    std::error_code ec;
    // The error is not looked at here: without the folder the open below fails, and its errno
    // supplies the verdict.
    fs::create_directories(*hostFolder_, ec);
    fd_ = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) refusal_ = std::string("Failure [INSTALL_FAILED_INTERNAL_ERROR: ") + std::strerror(errno) + "]";
}

InstallSession::~InstallSession() {
    if (fd_ >= 0) ::close(fd_);
    if (hostFolder_) {
        std::error_code ec;
        fs::remove_all(*hostFolder_, ec);
    }
}

void InstallSession::write(std::span<const uint8_t> bytes) {
    // The inner min keeps the unsigned subtraction from wrapping. With 100 bytes announced and 90
    // received, a piece of 20 is cut to 10.
    const uint64_t wanted = std::min<uint64_t>(bytes.size(), request_.size - std::min(received_, request_.size));
    bytes = bytes.first(static_cast<size_t>(wanted));
    // Counted before the file is touched, so that a refused session still reaches complete().
    received_ += bytes.size();
    if (hash_->good) hash_->good = EVP_DigestUpdate(hash_->context.get(), bytes.data(), bytes.size()) == 1;
    if (!refusal_ && fd_ >= 0) {
        // write() may take fewer bytes than asked, so the rest is offered again; an interrupted
        // call is simply repeated.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                refusal_ = std::string("Failure [INSTALL_FAILED_INTERNAL_ERROR: ") + std::strerror(errno) + "]";
                break;
            }
            bytes = bytes.subspan(static_cast<size_t>(n));
        }
    }
    if (received_ >= nextSample_) sampleTemporaryBytes();
}

void InstallSession::sampleTemporaryBytes() {
    temporaryPeak_ = std::max(temporaryPeak_, temporaryBytes(dataRoot_));
    nextSample_ = received_ + kTemporarySampleStep;
}

PackageInstall InstallSession::finish(ShellEnvironment& env) {
    sampleTemporaryBytes();
    if (fd_ >= 0) {
        ::close(fd_);
        // Keeps the destructor from closing the number a second time, when it may already belong
        // to another file.
        fd_ = -1;
    }
    PackageInstall result;
    if (refusal_) {
        result.verdict = *refusal_;
        result.event = {{"event", "install"}, {"path", devicePath_}, {"flags", request_.flags}, {"package", nullptr},
                        {"streamed", true}, {"verdict", result.verdict}};
    } else {
        // Runs while the session file still exists; its folder is removed only by the destructor.
        result = installPackage(env, resolveDevicePath(dataRoot_, devicePath_), devicePath_, request_.flags,
                                PackageSource::sessionFile);
    }
    // The fields from here on are added to both kinds of event, refused and installed.
    result.event["size"] = request_.size;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (hash_->good && EVP_DigestFinal_ex(hash_->context.get(), digest, &digestSize) == 1) {
        static constexpr char kHexDigits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int k = 0; k < digestSize; ++k) {
            // High half first: the byte 0xA7 becomes "a7", and the 32 bytes of a SHA-256 become 64
            // digits.
            hex += kHexDigits[digest[k] >> 4];
            hex += kHexDigits[digest[k] & 0xF];
        }
        result.event["sha256"] = hex;
    }
    result.event["tmpPeakBytes"] = temporaryPeak_;
    return result;
}

}  // namespace kestro::tvbox

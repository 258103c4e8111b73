// `pm`, the package manager's command: install, list packages, path, uninstall.

#include "apk/apk_info.h"
#include "apk/zip_reader.h"
#include "platform/byte_source.h"
#include "tvbox/device_state.h"
#include "tvbox/package_manager.h"
#include "tvbox/shell_command.h"

#include <algorithm>
#include <random>

namespace kestro::tvbox {

namespace fs = std::filesystem;

namespace {

// The temporary session folder that the package manager names in its parse errors.
std::string installSessionPath() {
    // The generator is seeded once per thread and then kept, so successive calls draw different
    // session numbers. Code that names the session twice in one message must therefore keep the
    // returned string instead of calling again.
    thread_local std::mt19937 generator{std::random_device{}()};
    // Both bounds are included. The upper one is the largest 32-bit signed int, so the number has
    // nine or ten digits.
    std::uniform_int_distribution<int> sessionId(100000000, 2147483647);
    return "/data/app/vmdl" + std::to_string(sessionId(generator)) + ".tmp/base.apk";
}

// Takes the path from the caller, because `reason` may name it too and both mentions have to
// agree.
std::string notAnApk(const std::string& sessionPath, const std::string& reason) {
    return "Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse " + sessionPath + ": " + reason + "]";
}

// The verdict a device prints for a failure code, with the details it adds for the common ones.
// `package` is empty when the box could not read it; the details that name it are then left out.
std::string failureVerdict(const std::string& code, const std::string& package, const std::string& sdk) {
    // Drawn once for the whole verdict: the not-an-APK message prints it twice.
    const std::string session = installSessionPath();
    if (code == "INSTALL_PARSE_FAILED_NOT_APK") return notAnApk(session, "Failed to load asset path " + session);
    if (code == "INSTALL_FAILED_OLDER_SDK") {
        // atoi yields 0 for an empty string, so a box without the property reports current version
        // #0 and asks for #1. With "25" the message asks for #26 and gives #25 as current.
        const int current = std::atoi(sdk.c_str());
        return "Failure [INSTALL_FAILED_OLDER_SDK: Failed parse during installPackageLI: " + session +
               " (at Binary XML file line #7): Requires newer sdk version #" + std::to_string(current + 1) +
               " (current version is #" + std::to_string(current) + ")]";
    }
    if (code == "INSTALL_FAILED_NO_MATCHING_ABIS") {
        return "Failure [INSTALL_FAILED_NO_MATCHING_ABIS: Failed to extract native libraries, res=-113]";
    }
    if (code == "INSTALL_PARSE_FAILED_NO_CERTIFICATES") {
        return "Failure [INSTALL_PARSE_FAILED_NO_CERTIFICATES: Failed to collect certificates from " + session +
               ": Attempt to get length of null array]";
    }
    if (code == "INSTALL_FAILED_TEST_ONLY") return "Failure [INSTALL_FAILED_TEST_ONLY: installPackageLI]";
    if (code == "INSTALL_FAILED_USER_RESTRICTED") return "Failure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]";
    // With an empty package name the four codes below fall through to the plain form at the end,
    // which prints the bare code in brackets.
    if (!package.empty()) {
        if (code == "INSTALL_FAILED_UPDATE_INCOMPATIBLE") {
            return "Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package " + package +
                   " signatures do not match previously installed version; ignoring!]";
        }
        if (code == "INSTALL_FAILED_INVALID_APK") {
            return "Failure [INSTALL_FAILED_INVALID_APK: Package couldn't be installed in /data/app/" + package +
                   "-1: Package /data/app/" + package + "-1/base.apk code is missing]";
        }
        // For package a.b the text names permission a.b.permission.C2D_MESSAGE and the owner
        // a.b.legacy; both are made up from the name, not looked up.
        if (code == "INSTALL_FAILED_DUPLICATE_PERMISSION") {
            return "Failure [INSTALL_FAILED_DUPLICATE_PERMISSION: Package " + package +
                   " attempting to redeclare permission " + package + ".permission.C2D_MESSAGE already owned by " +
                   package + ".legacy]";
        }
        if (code == "INSTALL_FAILED_ALREADY_EXISTS") {
            return "Failure [INSTALL_FAILED_ALREADY_EXISTS: Attempt to re-install " + package +
                   " without first uninstalling.]";
        }
    }
    // INSTALL_FAILED_INSUFFICIENT_STORAGE, INSTALL_FAILED_VERSION_DOWNGRADE,
    // INSTALL_FAILED_VERIFICATION_FAILURE and codes the box has no words for.
    return "Failure [" + code + "]";
}

}  // namespace

// Works in two stages: it first collects what the file reveals (is it an archive, has it a
// manifest, which name and version), then lets the first matching condition in one chain decide
// the verdict. The event is handed back with the verdict and not recorded here, so the caller can
// add to it and must record it.
PackageInstall installPackage(ShellEnvironment& env, const std::optional<fs::path>& path, const std::string& devicePath,
                              const std::vector<std::string>& flags, PackageSource source) {
    PackageInstall result;
    // "package" stays null unless the manifest is read successfully, which tells a nameless
    // install from a named one in the event log.
    result.event = {{"event", "install"}, {"path", devicePath}, {"flags", flags}, {"package", nullptr},
                    {"streamed", source == PackageSource::sessionFile}};
    std::string package;
    int64_t versionCode = 0;
    // Two outcomes of a bad manifest are kept apart: `unreadable` still ends in Success, while
    // `parseFailure` holds a finished refusal.
    std::optional<std::string> unreadable;
    std::optional<std::string> parseFailure;

    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as missing instead of
    // throwing. An empty optional counts as missing too.
    const bool exists = path && fs::is_regular_file(*path, ec);
    // Read as the client reads a package before it uploads one: the archive's directory, then the
    // compiled manifest, every size and offset checked.
    bool isArchive = false;
    // Set as soon as the entry is found, before it is read. The last handler below relies on this
    // to tell a manifest that could not be extracted from an archive that has none or a file that
    // is no archive.
    bool hasManifest = false;
    if (exists) {
        try {
            // Inside this block `source` is the opened file and hides the parameter of the same
            // name.
            platform::FileSource source(*path);
            apk::ZipReader archive(source);
            isArchive = true;
            if (const auto* entry = archive.find(apk::kManifestEntry)) {
                hasManifest = true;
                const auto manifest = archive.read(*entry, apk::kMaxManifestSize);
                const auto info = apk::readBinaryManifest(manifest);
                package = info.packageName;
                // A manifest without a version code counts as version 0, so it is a downgrade from
                // any installed version above 0.
                versionCode = info.versionCode.value_or(0);
                result.event["package"] = package;
                result.event["versionCode"] = versionCode;
            }
        } catch (const apk::ManifestError& e) {
            // Of the manifest errors, this kind alone is tolerated; the others turn into a
            // refusal.
            if (e.kind() == apk::ManifestError::Kind::notBinaryXml) {
                unreadable = e.what();
            } else if (e.kind() == apk::ManifestError::Kind::badPackageName) {
                // Prepared here but used further down, where a configured failure or a lack of
                // space still takes precedence.
                parseFailure = "Failure [INSTALL_PARSE_FAILED_BAD_PACKAGE_NAME: Failed to parse " + installSessionPath() +
                               ": Invalid manifest package: " + e.packageName() + "]";
            } else {
                parseFailure = "Failure [INSTALL_PARSE_FAILED_MANIFEST_MALFORMED: Failed to parse " + installSessionPath() +
                               ": " + e.what() + "]";
            }
        } catch (const std::exception&) {
            // Not an archive the box can read, or one whose manifest entry cannot be taken out.
            if (hasManifest) unreadable = "the entry cannot be read";
        }
    }

    // The order of the chain matters. A configured failure wins over everything, even a missing
    // file; the missing-file test comes next, so later branches may dereference `path`. The
    // storage test applies to pushed files alone, and a size that cannot be read comes back as the
    // largest possible value, which exceeds any free space.
    const PackageManagerOptions& options = env.packageManager();
    const bool downgrade = std::find(flags.begin(), flags.end(), "-d") != flags.end();
    if (!options.failure.empty()) {
        const auto& properties = env.properties();
        auto sdk = properties.find("ro.build.version.sdk");
        // The name is passed even though the install is refused, since some verdicts quote it; it
        // is empty if the manifest gave none.
        result.verdict = failureVerdict(options.failure, package, sdk == properties.end() ? "" : sdk->second);
    } else if (!exists) {
        result.verdict = "Failure [INSTALL_FAILED_INVALID_URI]";
    } else if (const auto free = freeStorage(env);
               free && source == PackageSource::pushedFile && fs::file_size(*path, ec) > *free) {
        // The pushed copy stays where it is while the package gets a copy of its own.
        result.verdict = "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]";
    } else if (!hasManifest) {
        // Kept in a local because the path appears twice in the message.
        const std::string session = installSessionPath();
        result.verdict = notAnApk(session, isArchive ? "AndroidManifest.xml not found in " + session
                                                     : "Failed to load asset path " + session);
    } else if (parseFailure) {
        result.verdict = *parseFailure;
    } else if (unreadable) {
        // A manifest that is not compiled binary XML would fail on a device. The box lets it
        // through, as the smallest test packages have such manifests, but without a name it
        // cannot remember the package.
        result.verdict = "Success";
        // Nothing is stored on the device in this branch; the reason goes into the event, where
        // "package" is still null.
        result.event["manifestError"] = *unreadable;
    } else if (auto installed = env.device().package(package); installed && installed->versionCode > versionCode &&
                                                               !downgrade) {
        // With version 12 installed, version 11 is refused, while 12 again or 11 with `-d` goes on
        // to the install below.
        result.verdict = "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]";
    } else {
        // The string alternative of the result carries the reason for a failure; anything else
        // means the package was stored.
        auto stored = env.device().install(package, versionCode, *path);
        if (auto* failure = std::get_if<std::string>(&stored)) {
            result.verdict = "Failure [INSTALL_FAILED_INTERNAL_ERROR: " + *failure + "]";
        } else {
            result.verdict = "Success";
        }
    }
    // Copied once after the chain, so a new branch has only to set `result.verdict`.
    result.event["verdict"] = result.verdict;
    return result;
}

namespace {

asio::awaitable<int> installCommand(CommandContext& context, CommandArguments arguments) {
    // The words after these options are values. Without the list, `pm install -i com.example.store
    // /data/local/tmp/a.apk` would take com.example.store for the APK path.
    static const std::string_view optionsWithValue[] = {"-i", "-p", "-S", "--user", "--abi", "--install-location",
                                                        "--originating-uri", "--referrer", "--install-reason"};
    std::optional<std::string> devicePath;
    std::vector<std::string> flags;
    for (size_t k = 2; k < arguments.size(); ++k) {
        const std::string& word = arguments[k];
        // A lone "-" is not an option here and is taken as the path.
        if (word.size() > 1 && word[0] == '-') {
            flags.push_back(word);
            // The option itself has been kept in `flags`, but its value is dropped. If the option
            // is the last word, the extra step just ends the loop.
            if (std::find(std::begin(optionsWithValue), std::end(optionsWithValue), word) != std::end(optionsWithValue)) {
                ++k;
            }
            continue;
        }
        devicePath = word;
        // The first plain word is the path; what follows it is not examined.
        break;
    }
    if (!devicePath) {
        co_await context.printError("Error: must either specify a package size or an APK file\n");
        co_return 1;
    }
    ShellEnvironment& env = context.env();
    // A copy, so the connection setting tested after the wait is the one in force when the command
    // began. installPackage fetches the options again from `env`.
    PackageManagerOptions options = env.packageManager();
    // The wait comes before the file is opened, so the package is judged as it is once the delay
    // is over.
    co_await sleepSeconds(options.installSeconds);
    // The box goes on installing after the client has gone, as a real one does; only the
    // output that would have reached the client is lost.
    if (options.dropConnection) env.dropConnection();
    PackageInstall installation =
        installPackage(env, context.resolve(*devicePath), *devicePath, flags, PackageSource::pushedFile);
    // Measured after the install has run and added before the event is moved away on the next
    // line.
    installation.event["tmpPeakBytes"] = temporaryBytes(env.dataRoot());
    env.recordEvent(std::move(installation.event));
    co_await context.print(installation.verdict + "\n");
    // The exit status follows the verdict text, so a successful verdict must be exactly "Success".
    co_return installation.verdict == "Success" ? 0 : 1;
}

// `pm list packages [-f] [-s|-3] [--show-versioncode] [FILTER]`.
asio::awaitable<int> listPackages(CommandContext& context, CommandArguments arguments) {
    bool withPath = false;
    bool systemOnly = false;
    bool installedOnly = false;
    bool withVersion = false;
    // Left empty it matches every name, since searching for an empty string succeeds at position
    // 0.
    std::string filter;
    for (size_t k = 3; k < arguments.size(); ++k) {
        const std::string& word = arguments[k];
        if (word == "-f") withPath = true;
        else if (word == "--show-versioncode") withVersion = true;
        else if (word == "-s") systemOnly = true;
        else if (word == "-3") installedOnly = true;
        else if (word.size() > 1 && word[0] == '-') continue;  // -d, -e, -i, -u, --user …: nothing to tell apart here
        else filter = word;
    }
    std::string listing;
    for (const auto& package : context.env().device().packages()) {
        // With both `-s` and `-3` given, no package passes, as each one is either system or not.
        if ((systemOnly && !package.system) || (installedOnly && package.system)) continue;
        if (package.name.find(filter) == std::string::npos) continue;
        // With both extras a line reads package:PATH=NAME versionCode:12; without them it is
        // package:NAME.
        listing += "package:" + (withPath ? package.path + "=" : std::string()) + package.name +
                   (withVersion ? " versionCode:" + std::to_string(package.versionCode) : std::string()) + "\n";
    }
    co_await context.print(std::move(listing));
    co_return 0;
}

asio::awaitable<int> packagePath(CommandContext& context, CommandArguments arguments) {
    if (arguments.size() < 3) {
        co_await context.printError("Error: package name not specified\n");
        co_return 1;
    }
    auto package = context.env().device().package(arguments[2]);
    // An unknown package gives status 1 and no message at all.
    if (!package) co_return 1;
    co_await context.print("package:" + package->path + "\n");
    co_return 0;
}

// `pm uninstall [-k] [--user N] PACKAGE`.
asio::awaitable<int> uninstall(CommandContext& context, CommandArguments arguments) {
    std::optional<std::string> name;
    for (size_t k = 2; k < arguments.size(); ++k) {
        // Skips the user number as well, which would otherwise be taken for the package name.
        if (arguments[k] == "--user") ++k;
        else if (arguments[k].size() > 1 && arguments[k][0] == '-') continue;
        else name = arguments[k];
    }
    if (!name) {
        co_await context.printError("Error: package name not specified\n");
        co_return 1;
    }
    ShellEnvironment& env = context.env();
    // A device says the same for a package it does not have and one it may not remove.
    const std::string verdict = env.device().uninstall(*name) ? "Success" : "Failure [DELETE_FAILED_INTERNAL_ERROR]";
    // Refused removals are recorded too; a command without a package name returned earlier and
    // leaves no event.
    env.recordEvent({{"event", "uninstall"}, {"package", *name}, {"verdict", verdict}});
    co_await context.print(verdict + "\n");
    co_return verdict == "Success" ? 0 : 1;
}

}  // namespace

// Adds up the sizes of regular files at any depth. A folder that does not exist sets `ec` at once
// and gives 0; an error during the walk ends it with the total so far.
uint64_t bytesBelow(const fs::path& folder) {
    uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept separate from `ec`, so a file that cannot be examined is left out of the sum
        // without stopping the walk.
        std::error_code statError;
        if (it->is_regular_file(statError)) {
            const auto size = it->file_size(statError);
            if (!statError) total += size;
        }
    }
    return total;
}

// The right-hand path must have no leading slash: joining an absolute path would discard
// `dataRoot`.
uint64_t temporaryBytes(const fs::path& dataRoot) { return bytesBelow(dataRoot / "data/local/tmp"); }

// No value means that no limit is configured, whereas 0 means that the box is full; callers must
// not confuse the two.
std::optional<uint64_t> freeStorage(ShellEnvironment& env) {
    const auto& capacity = env.packageManager().freeSpace;
    if (!capacity) return std::nullopt;
    const uint64_t used = temporaryBytes(env.dataRoot()) + bytesBelow(env.dataRoot() / "data/app");
    // The comparison keeps the unsigned subtraction from wrapping round. With a capacity of 100
    // MB, a pushed 60 MB file leaves 40, so installing it is refused; a pushed 40 MB file leaves
    // 60 and fits.
    return used >= *capacity ? 0 : *capacity - used;
}

asio::awaitable<int> runPackageManager(CommandContext& context, CommandArguments arguments) {
    // A copy, so it can still be compared and printed whatever happens to `arguments`.
    const std::string command = arguments.size() > 1 ? arguments[1] : "";
    if (command == "install") co_return co_await installCommand(context, std::move(arguments));
    // `pm list` with any other word, or none, ends up at the unknown-command message.
    if (command == "list" && arguments.size() > 2 && arguments[2] == "packages") {
        co_return co_await listPackages(context, std::move(arguments));
    }
    if (command == "path") co_return co_await packagePath(context, std::move(arguments));
    if (command == "uninstall") co_return co_await uninstall(context, std::move(arguments));
    const std::string error = command.empty() ? "Error: Missing command\n" : "Unknown command: " + command + "\n";
    co_await context.printError(error);
    co_return 1;
}

// Accepts `package` as the one service and hands the rest to `pm`. Its own errors return 20, which
// sets them apart from the 1 that `pm` returns.
asio::awaitable<int> runCommandService(CommandContext& context, CommandArguments arguments) {
    if (arguments.size() < 2) {
        co_await context.printError("cmd: No service specified; use -l to list all services\n");
        co_return 20;
    }
    if (arguments[1] != "package") {
        co_await context.printError("cmd: Can't find service: " + arguments[1] + "\n");
        co_return 20;
    }
    // Turns `cmd package list packages` into `pm list packages`, so the subcommand sits at index 1
    // where runPackageManager expects it.
    arguments.erase(arguments.begin());
    arguments[0] = "pm";
    co_return co_await runPackageManager(context, std::move(arguments));
}

}  // namespace kestro::tvbox

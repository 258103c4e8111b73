#!/usr/bin/env python3
"""Installs a finished build into scratch prefixes, builds its .debs, and checks what arrives.

Usage: check_package.py --build-dir BUILD [--app 1|0] [--require-bindnow] [--keep DIR] [--debs DIR]

1. `cmake --install` of each component into a prefix of its own: the programs answer --help and
   --version, the desktop entry passes desktop-file-validate, the AppStream entry passes
   `appstreamcli validate`, the icon is an SVG, every manual page formats without a warning,
   names the other pages under SEE ALSO and no file of the source tree, every file that the
   installed kestro writes in an empty home folder (connecting to the installed kestro-tvbox,
   saving and removing a box) is one that the FILES section of kestro.1 names, and the helper input
   method's APKs sit where the installed programs look for them (bin/../share/kestro/helper).
2. CPack builds one .deb per component. Each must hold exactly its component's files, carry the
   right name, architecture and dependencies (every library that one of its programs links is
   owned by a Debian package it depends on; the app depends on the command of its own version),
   and every library any installed program loads must come from a Debian package (`ldd`, then
   `dpkg -S`). All packages are unpacked into one fresh root, where each program's --version runs,
   and `apt-get --simulate` must be able to install them from this system's package lists.
3. `lintian --pedantic` checks every .deb; any error, warning or pedantic tag fails (info tags are
   explained in packaging/README.md).
"""
import argparse
import fnmatch
import glob
import gzip
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zipfile

problems = []

# Component, Debian package, programs it installs.
PACKAGES = [
    ("command", "kestro", ["kestro"]),
    ("tvbox", "kestro-tvbox", ["kestro-tvbox"]),
    ("app", "kestro-app", ["kestro-app"]),
    ("helper", "kestro-helper-ime", []),
]
# Parts of the source tree that an installed page must not send its reader to.
SOURCE_TREE_REFERENCE = re.compile(r"\b(?:src|tools|tests|packaging|scripts|cmake|docs)/|README\.md|\.(?:cpp|h)\b")


def check(condition, what):
    if not condition:
        problems.append(what)
    return condition


def run(command, **kwargs):
    print("$ " + " ".join(command), flush=True)
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise SystemExit(f"{command[0]} failed with exit {result.returncode}:\n{result.stdout}{result.stderr}")
    return result.stdout


def need(program, package):
    path = shutil.which(program)
    if path is None:
        raise SystemExit(f"{program} is missing (Debian package {package}; scripts/install-deps.sh installs it)")
    return path


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def helper_files(build):
    """File names, the bin-relative folder and whether the build has them, from the generated header."""
    with open(os.path.join(build, "generated", "helper_apk_files.h"), encoding="utf-8") as f:
        header = f.read()
    names = re.findall(r'\{"[^"]+", \d+, "([^"]+\.apk)"\}', header)
    relative = re.search(r'kInstalledDirFromExecutable = "([^"]+)"', header).group(1)
    built = re.search(r"#define KESTRO_HELPER_APKS_BUILT 1", header) is not None
    return names, relative, built


def program_env():
    return dict(os.environ, QT_QPA_PLATFORM="offscreen", LC_ALL="C.UTF-8")


def check_version(path, program):
    result = subprocess.run([path, "--version"], capture_output=True, text=True, env=program_env(), timeout=60)
    check(result.returncode == 0 and re.fullmatch(re.escape(program) + r" \d+\.\d+\.\d+\n", result.stdout),
          f"{path} --version exited with {result.returncode} and printed {result.stdout!r} {result.stderr!r}")


def check_programs(prefix, programs):
    for program in programs:
        path = os.path.join(prefix, "bin", program)
        if check(os.access(path, os.X_OK), f"bin/{program} is not installed as an executable"):
            result = subprocess.run([path, "--help"], capture_output=True, text=True, env=program_env(), timeout=60)
            check(result.returncode == 0, f"installed {program} --help exited with {result.returncode}: {result.stderr}")
            check_version(path, program)


def check_app_files(prefix):
    desktop = os.path.join(prefix, "share", "applications", "kestro.desktop")
    if check(os.path.isfile(desktop), "share/applications/kestro.desktop is missing"):
        result = subprocess.run([need("desktop-file-validate", "desktop-file-utils"), desktop],
                                capture_output=True, text=True)
        check(result.returncode == 0 and not result.stdout.strip(),
              f"desktop-file-validate: {result.stdout}{result.stderr}")
        with open(desktop, encoding="utf-8") as f:
            entry = f.read()
        check("\nExec=kestro-app\n" in entry and "\nIcon=kestro\n" in entry,
              "the desktop entry does not start kestro-app with the kestro icon")
    icon = os.path.join(prefix, "share", "icons", "hicolor", "scalable", "apps", "kestro.svg")
    if check(os.path.isfile(icon), "share/icons/hicolor/scalable/apps/kestro.svg is missing"):
        root = ElementTree.parse(icon).getroot()
        check(root.tag == "{http://www.w3.org/2000/svg}svg" and root.get("viewBox"),
              "kestro.svg is not an SVG with a viewBox")
    metainfo = glob.glob(os.path.join(prefix, "share", "metainfo", "*.metainfo.xml"))
    if check(len(metainfo) == 1, f"share/metainfo holds {metainfo} instead of one AppStream entry"):
        # --no-net: the screenshot's address is checked for its form only, nothing is fetched.
        result = subprocess.run([need("appstreamcli", "appstream"), "validate", "--no-net", metainfo[0]],
                                capture_output=True, text=True)
        check(result.returncode == 0, f"appstreamcli validate: {result.stdout}{result.stderr}")
        component = ElementTree.parse(metainfo[0]).getroot()
        check(component.findtext("launchable") == "kestro.desktop", "the AppStream entry does not launch kestro.desktop")
        check(component.find("screenshots/screenshot/image") is not None, "the AppStream entry has no screenshot")


def check_man_pages(prefix, programs):
    folder = os.path.join(prefix, "share", "man", "man1")
    for program in programs:
        page = os.path.join(folder, f"{program}.1.gz")
        if not check(os.path.isfile(page), f"share/man/man1/{program}.1.gz is missing"):
            continue
        with gzip.open(page, "rt", encoding="utf-8") as f:
            source = f.read()
        check(re.search(rf"^\.TH {re.escape(program.upper())} \"?1\"? ", source, re.M) is not None,
              f"{program}.1.gz has no .TH {program.upper()} 1 line")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_STDERR="1")
        result = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True, env=env)
        check(result.returncode == 0 and not result.stderr.strip(),
              f"man --warnings {program}.1.gz: exit {result.returncode}, {result.stderr.strip()}")
        # In a UTF-8 locale an unescaped hyphen comes out as U+2010.
        text = result.stdout.replace("\u2010", "-")
        check(re.search(rf"^\s+{re.escape(program)}\s+-\s+\w", text, re.M) is not None,
              f"man -l {program}.1.gz does not show the page's NAME")
        check(not SOURCE_TREE_REFERENCE.search(text),
              f"{program}.1 points into the source tree: {SOURCE_TREE_REFERENCE.search(text)}")
        see_also = text.split("SEE ALSO", 1)[1] if "SEE ALSO" in text else ""
        for other in programs:
            if other != program:
                check(f"{other}(1)" in see_also, f"the SEE ALSO of {program}.1 does not name {other}(1)")


def files_section_patterns(page):
    """The paths that the FILES section of the (gzipped) page names, as fnmatch patterns with the
    XDG variables left in."""
    with gzip.open(page, "rt", encoding="utf-8") as f:
        source = f.read()
    section = source.split("\n.SH FILES\n", 1)[1].split("\n.SH ", 1)[0]
    patterns = []
    for line in section.splitlines():
        found = re.match(r"^\.IR? (.*)$", line)
        if found:
            # .IR alternates fonts between its arguments and joins them without spaces; shlex also
            # turns the escaped hyphens back into plain ones.
            for item in re.split(r",\s*", "".join(shlex.split(found.group(1)))):
                item = item.rstrip(".")
                if "/" in item or "." in item:
                    item = item.replace("XXXXXX", "??????")
                    patterns.append(item if item.startswith("$") else "*/" + item)
    return patterns


def check_files_written(prefix, scratch):
    """Runs the installed command against the installed virtual box in an empty home folder and
    checks that every file it leaves there is one that the FILES section of kestro.1 names."""
    patterns = files_section_patterns(os.path.join(prefix, "share", "man", "man1", "kestro.1.gz"))
    home = os.path.join(scratch, "home")
    xdg = {"XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
           "XDG_CACHE_HOME": os.path.join(home, ".cache"), "TMPDIR": os.path.join(home, "tmp")}
    os.makedirs(xdg["TMPDIR"])
    env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8", **xdg)
    for name in ("KESTRO_CONFIG_DIR", "KESTRO_DATA_DIR", "KESTRO_HELPER_DIR"):
        env.pop(name, None)
    box = subprocess.Popen([os.path.join(prefix, "bin", "kestro-tvbox"), "--listen", "127.0.0.1:0",
                            "--data-dir", os.path.join(scratch, "box"), "--events", os.path.join(scratch, "box.jsonl")],
                           stdout=subprocess.PIPE, text=True)
    try:
        # The box names its address on its first line once it listens; it exits if it cannot.
        address = re.match(r"listening on (\S+)", box.stdout.readline() or "")
        if not check(address, "the installed kestro-tvbox did not say where it listens"):
            return
        kestro = os.path.join(prefix, "bin", "kestro")
        for words in (["-s", address.group(1), "connect"], ["key", "home"], ["text", "hello"],
                      ["add", "127.0.0.9", "--name", "spare"], ["devices"], ["remove", "127.0.0.9"]):
            result = subprocess.run([kestro, *words], capture_output=True, text=True, env=env, timeout=60)
            check(result.returncode == 0, f"installed kestro {' '.join(words)}: {result.returncode} {result.stderr}")
    finally:
        box.kill()
        box.wait()
    written = sorted(os.path.relpath(path, home) for path in (os.path.join(folder, name)
                     for folder, _, names in os.walk(home) for name in names))
    check(written, "the installed kestro wrote no file at all: the check of FILES saw nothing")
    expanded = []
    for pattern in patterns:
        for variable, value in xdg.items():
            pattern = pattern.replace("$" + variable, value)
        expanded.append(os.path.relpath(pattern, home) if pattern.startswith("/") else pattern)
    for path in written:
        check(any(fnmatch.fnmatch(path, pattern) or fnmatch.fnmatch(path, pattern.rstrip("/") + "/*")
                  for pattern in expanded),
              f"kestro wrote {path}, which the FILES section of kestro.1 does not name ({expanded})")


def check_helper(build, prefix):
    names, relative, _ = helper_files(build)
    check(len(names) >= 1, "helper_apk_files.h names no APK")
    helper = os.path.normpath(os.path.join(prefix, "bin", relative))
    for name in names:
        apk = os.path.join(helper, name)
        if check(os.path.isfile(apk), f"{name} is not in bin/{relative}, where the programs look for it"):
            check(zipfile.is_zipfile(apk) and "AndroidManifest.xml" in zipfile.ZipFile(apk).namelist(),
                  f"{name} is not an APK (no AndroidManifest.xml)")
    for name, text in (("LICENSE", "Apache License"), ("NOTICE.txt", "NOTICE")):
        path = os.path.join(helper, name)
        if check(os.path.isfile(path), f"the helper's {name} is not installed beside its APKs"):
            with open(path, encoding="utf-8", errors="replace") as f:
                check(text in f.read(), f"the helper's {name} does not read as its {name}")


def check_docs(prefix, package):
    for name in ("copyright", "changelog.gz"):
        check(os.path.isfile(os.path.join(prefix, "share", "doc", package, name)), f"share/doc/{package}/{name} is missing")
    copyright_file = os.path.join(prefix, "share", "doc", package, "copyright")
    if os.path.isfile(copyright_file):
        with open(copyright_file, encoding="utf-8") as f:
            text = f.read()
        check(text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
              and "\nLicense: Apache-2.0\n" in text, f"share/doc/{package}/copyright is no DEP-5 file naming Apache-2.0")


def elf_files(root):
    for name in sorted(files_under(root)):
        path = os.path.join(root, name)
        with open(path, "rb") as f:
            if f.read(4) == b"\x7fELF":
                yield path


def owners_of(libraries):
    """{library: the Debian package that owns it}, each looked up under every name a merged /usr gives
    it; a library no package owns is left out. One dpkg -S for all of them."""
    names = {}
    for library in libraries:
        candidates = {library, os.path.realpath(library)}
        for path in list(candidates):
            if path.startswith("/usr/lib/"):
                candidates.add(path[len("/usr"):])
            elif path.startswith("/lib/"):
                candidates.add("/usr" + path)
        names[library] = candidates
    everything = sorted(set().union(*names.values())) if names else []
    # Exit status 1 only says that some name has no owner; the others are listed all the same.
    result = subprocess.run(["dpkg", "-S", *everything], capture_output=True, text=True) if everything else None
    owner = {}
    for line in (result.stdout if result else "").splitlines():
        found = re.match(r"([^:,]+)(?::[^:]+)?: (/.*)$", line)
        if found:
            owner[found.group(2)] = found.group(1).strip()
    return {library: next(owner[path] for path in candidates if path in owner)
            for library, candidates in names.items() if any(path in owner for path in candidates)}


def linked_libraries(program):
    """{NEEDED name: resolved path} of the libraries `program` links directly, and all that ldd lists."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", program]))
    resolved = {}
    for line in run(["ldd", program]).splitlines():
        found = re.match(r"\s*(\S+) => (\S+)", line)
        if found:
            resolved[found.group(1)] = found.group(2)
        elif re.match(r"\s*(/\S+) \(0x", line):
            path = line.split()[0]
            resolved[os.path.basename(path)] = path
    return {name: resolved.get(name, "not found") for name in needed}, resolved


def check_libraries(root, package, depends):
    linked = {os.path.relpath(program, root): linked_libraries(program) for program in elf_files(root)}
    owners = owners_of({path for _, every in linked.values() for path in every.values() if path != "not found"})
    for shown, (direct, every) in linked.items():
        for name, path in every.items():
            if check(path != "not found", f"{shown}: ldd finds no {name}"):
                check(path in owners, f"{shown} loads {path}, which no Debian package owns")
        for name, path in direct.items():
            owner = owners.get(path)
            check(owner in depends or owner == package,
                  f"{package}: {shown} links {name} from package {owner}, which is not among its dependencies")


def check_hardening(root, require_bindnow):
    for program in elf_files(root):
        shown = os.path.relpath(program, root)
        headers = run(["readelf", "-lW", program])
        dynamic = run(["readelf", "-dW", program])
        symbols = run(["readelf", "--dyn-syms", "-W", program])
        check("GNU_RELRO" in headers, f"{shown} is linked without RELRO")
        check(re.search(r"Type:\s+DYN", run(["readelf", "-hW", program])) is not None, f"{shown} is no PIE")
        check("__stack_chk_fail" in symbols, f"{shown} has no stack protector")
        check(re.search(r"__\w+_chk\b", symbols.replace("__stack_chk_fail", "")) is not None,
              f"{shown} uses no fortified functions")
        if require_bindnow:
            check(re.search(r"\bBIND_NOW\b|FLAGS_1\).*\bNOW\b", dynamic) is not None, f"{shown} is linked without BIND_NOW")


def control_fields(deb):
    info = run(["dpkg-deb", "--info", deb])
    print(info)
    fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", info, re.M))
    return fields


def package_names(field):
    """The package names of a Depends-like field, alternatives included."""
    return {alternative.strip().split(" ")[0] for part in field.split(",") for alternative in part.split("|")
            if alternative.strip()}


def check_debs(build, scratch, expected, with_app, require_bindnow):
    out = os.path.join(scratch, "cpack")
    run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out])
    debs = {}
    for name in os.listdir(out):
        if name.endswith(".deb"):
            debs[name.split("_")[0]] = os.path.join(out, name)
    check(set(debs) == {package for _, package, _ in expected},
          f"cpack made {sorted(debs)} instead of {[package for _, package, _ in expected]}")
    arch = run(["dpkg", "--print-architecture"]).strip()
    fresh = os.path.join(scratch, "fresh")
    for component, package, programs in expected:
        deb = debs.get(package)
        if deb is None:
            continue
        print(f"package: {deb}")
        fields = control_fields(deb)
        check(fields.get("Package") == package, f"{deb} is called {fields.get('Package')}, not {package}")
        check(fields.get("Source") in (None, "kestro"), f"{package} comes from source {fields.get('Source')}")
        wanted_arch = "all" if component == "helper" else arch
        check(fields.get("Architecture") == wanted_arch, f"{package}: Architecture {fields.get('Architecture')}, not {wanted_arch}")
        depends = package_names(fields.get("Depends", ""))
        for name in depends:
            known = subprocess.run(["apt-cache", "show", "--no-all-versions", name], capture_output=True, text=True)
            check(name == "kestro" or (known.returncode == 0 and known.stdout.strip()),
                  f"{package} depends on {name}, which is no Debian package here")
        if component == "app":
            check(re.search(rf"(^|, )kestro \(= {re.escape(fields.get('Version', '?'))}\)", fields.get("Depends", "")),
                  f"kestro-app does not depend on kestro of its own version: {fields.get('Depends')}")
            for name in ("qml6-module-qtquick", "qml6-module-qtquick-controls", "qml6-module-qtquick-layouts",
                         "qml6-module-qtquick-dialogs", "qml6-module-qtmultimedia",
                         "fonts-material-design-icons-iconfont", "fonts-wqy-microhei"):
                check(name in depends, f"kestro-app does not depend on {name}, which it loads at run time")
        if component == "helper":
            check(not depends, f"kestro-helper-ime depends on {depends}: it is data only")

        print(run(["dpkg-deb", "-c", deb]))
        root = os.path.join(scratch, "root-" + package)
        run(["dpkg", "-x", deb, root])
        unpacked = files_under(os.path.join(root, "usr"))
        installed = files_under(os.path.join(scratch, "prefix-" + component))
        check(unpacked == installed,
              f"{package}'s files differ from cmake --install's of component {component}: "
              f"only in the .deb {sorted(unpacked - installed)}, only installed {sorted(installed - unpacked)}")
        check_libraries(root, package, depends)
        check_hardening(root, require_bindnow)
        run(["dpkg", "-x", deb, fresh])

    # Every package in one fresh root, as a system with all four installed has them.
    for _, _, programs in expected:
        for program in programs:
            check_version(os.path.join(fresh, "usr", "bin", program), program)

    debs_here = [debs[package] for _, package, _ in expected if package in debs]
    result = subprocess.run(["apt-get", "install", "--simulate", "--no-install-recommends", *debs_here],
                            capture_output=True, text=True)
    check(result.returncode == 0, f"apt-get cannot install the packages from this system's lists:\n{result.stdout}{result.stderr}")

    lintian = need("lintian", "lintian")
    result = subprocess.run([lintian, "--pedantic", "--display-info", "--fail-on", "error,warning,pedantic", *debs_here],
                            capture_output=True, text=True, timeout=500)
    report = (result.stdout + result.stderr).strip()
    print("lintian --pedantic --display-info:\n" + report if report else "lintian: nothing to report")
    check(result.returncode == 0, "lintian reports errors, warnings or pedantic tags (above)")
    return debs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--app", default="1")
    parser.add_argument("--require-bindnow", action="store_true",
                        help="the build used dpkg-buildflags with hardening=+all, so BIND_NOW is required too")
    parser.add_argument("--keep", help="use this folder instead of a temporary one and keep it")
    parser.add_argument("--debs", help="copy the checked .deb files into this folder")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    with_app = args.app in ("1", "ON", "TRUE", "true")
    _, _, with_helper = helper_files(build)
    expected = [entry for entry in PACKAGES
                if (entry[0] != "app" or with_app) and (entry[0] != "helper" or with_helper)]
    programs = [program for _, _, names in expected for program in names]

    scratch = args.keep or tempfile.mkdtemp(prefix="kestro-package-")
    os.makedirs(scratch, exist_ok=True)
    try:
        for name in os.listdir(scratch):
            shutil.rmtree(os.path.join(scratch, name), ignore_errors=True)
        for component, package, names in expected:
            prefix = os.path.join(scratch, "prefix-" + component)
            run(["cmake", "--install", build, "--prefix", prefix, "--component", component])
            check_programs(prefix, names)
            check_docs(prefix, package)
        everything = os.path.join(scratch, "prefix")
        run(["cmake", "--install", build, "--prefix", everything])
        check_programs(everything, programs)
        check_man_pages(everything, programs)
        check_files_written(everything, scratch)
        if with_app:
            check_app_files(everything)
        if with_helper:
            check_helper(build, everything)
        check(files_under(everything) == set().union(*(files_under(os.path.join(scratch, "prefix-" + c))
                                                       for c, _, _ in expected)),
              "the components together do not install exactly what the whole installation does")
        debs = check_debs(build, scratch, expected, with_app, args.require_bindnow)
        if args.debs:
            os.makedirs(args.debs, exist_ok=True)
            for deb in debs.values():
                shutil.copy2(deb, args.debs)
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)

    if problems:
        print("\nThe installation or the packages are not right:")
        for problem in problems:
            print("  - " + problem)
        return 1
    print(f"\ninstall and .debs checked: {', '.join(package for _, package, _ in expected)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

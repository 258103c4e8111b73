#!/usr/bin/env python3
"""Installs a finished build into a scratch prefix, builds its .deb, and checks what arrives.

Usage: check_package.py --build-dir BUILD [--app 1|0] [--keep DIR]

1. `cmake --install` into a scratch prefix: the programs run from there, the desktop entry passes
   desktop-file-validate, the icon is an SVG, the manual page formats, and the helper input
   method's APKs sit where the installed programs look for them (bin/../share/kestro/helper).
2. CPack builds the .deb; `dpkg-deb --info` must show Debian runtime packages as dependencies
   (dpkg-shlibdeps' libraries and the QML modules and fonts that the app loads), and the files
   that `dpkg -x` unpacks into a throwaway root must be exactly those of the install.
3. lintian checks the .deb; any error or warning fails.
"""
import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zipfile

problems = []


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
    """File names and the bin-relative folder from the generated header the programs use."""
    with open(os.path.join(build, "generated", "helper_apk_files.h"), encoding="utf-8") as f:
        header = f.read()
    names = re.findall(r'\{"[^"]+", \d+, "([^"]+\.apk)"\}', header)
    relative = re.search(r'kInstalledDirFromExecutable = "([^"]+)"', header).group(1)
    return names, relative


def check_install(build, prefix, with_app):
    programs = ["kestro", "kestro-tvbox"] + (["kestro-app"] if with_app else [])
    for program in programs:
        path = os.path.join(prefix, "bin", program)
        if check(os.access(path, os.X_OK), f"bin/{program} is not installed as an executable"):
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
            result = subprocess.run([path, "--help"], capture_output=True, text=True, env=env, timeout=60)
            check(result.returncode == 0, f"installed {program} --help exited with {result.returncode}: {result.stderr}")
    version = subprocess.run([os.path.join(prefix, "bin", "kestro"), "--version"], capture_output=True, text=True)
    check(re.fullmatch(r"kestro \d+\.\d+\.\d+\n", version.stdout) is not None,
          f"installed kestro --version printed {version.stdout!r}")

    if with_app:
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

    page = os.path.join(prefix, "share", "man", "man1", "kestro.1.gz")
    if check(os.path.isfile(page), "share/man/man1/kestro.1.gz is missing"):
        with gzip.open(page, "rt", encoding="utf-8") as f:
            check(re.search(r"^\.TH KESTRO 1 ", f.read(), re.M) is not None, "kestro.1.gz has no .TH KESTRO 1 line")
        text = run(["man", "-l", page], env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        check("kestro - drive Android TV boxes" in text, "man -l kestro.1.gz does not show the page's NAME")

    names, relative = helper_files(build)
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
    for name in ("copyright", "changelog.gz"):
        check(os.path.isfile(os.path.join(prefix, "share", "doc", "kestro", name)), f"share/doc/kestro/{name} is missing")


def check_deb(build, scratch, installed, with_app):
    out = os.path.join(scratch, "cpack")
    run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out])
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    if not check(len(debs) == 1, f"cpack made {debs} instead of one .deb"):
        return
    deb = os.path.join(out, debs[0])
    print(f"package: {deb}")

    info = run(["dpkg-deb", "--info", deb])
    print(info)
    fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", info, re.M))
    arch = run(["dpkg", "--print-architecture"]).strip()
    check(fields.get("Package") == "kestro", "the package is not called kestro")
    check(fields.get("Architecture") == arch, f"Architecture is {fields.get('Architecture')}, not {arch}")
    depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",") if d.strip()]
    expected = ["libc6", "libstdc++6", "libssl3"]
    if with_app:
        expected += ["libqt6core6", "libqt6gui6", "libqt6qml6", "libqt6quick6", "libqt6multimedia6",
                     "qml6-module-qtquick", "qml6-module-qtquick-controls", "qml6-module-qtquick-layouts",
                     "qml6-module-qtquick-dialogs", "qml6-module-qtmultimedia",
                     "fonts-material-design-icons-iconfont", "fonts-wqy-microhei"]
    for package in expected:
        check(package in depends, f"Depends lacks {package}: {fields.get('Depends')}")
    for package in depends:
        known = subprocess.run(["apt-cache", "show", "--no-all-versions", package], capture_output=True, text=True)
        check(known.returncode == 0 and known.stdout.strip(), f"Depends names {package}, which is no Debian package here")

    listing = run(["dpkg-deb", "-c", deb])
    print(listing)
    root = os.path.join(scratch, "root")
    run(["dpkg", "-x", deb, root])
    unpacked = files_under(os.path.join(root, "usr"))
    check(unpacked == installed,
          "the .deb's files differ from cmake --install's: "
          f"only in the .deb {sorted(unpacked - installed)}, only installed {sorted(installed - unpacked)}")
    result = subprocess.run([os.path.join(root, "usr", "bin", "kestro"), "--version"], capture_output=True, text=True)
    check(result.returncode == 0, "kestro from the unpacked .deb does not run")

    lintian = need("lintian", "lintian")
    result = subprocess.run([lintian, "--fail-on", "error,warning", "--display-level", ">=warning", deb],
                            capture_output=True, text=True, timeout=500)
    print("lintian:\n" + (result.stdout + result.stderr).strip() if (result.stdout + result.stderr).strip()
          else "lintian: no errors or warnings")
    check(result.returncode == 0, "lintian reports errors or warnings (above)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--app", default="1")
    parser.add_argument("--keep", help="use this folder instead of a temporary one and keep it")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    with_app = args.app in ("1", "ON", "TRUE", "true")

    scratch = args.keep or tempfile.mkdtemp(prefix="kestro-package-")
    try:
        prefix = os.path.join(scratch, "prefix")
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(os.path.join(scratch, "root"), ignore_errors=True)
        shutil.rmtree(os.path.join(scratch, "cpack"), ignore_errors=True)
        run(["cmake", "--install", build, "--prefix", prefix])
        check_install(build, prefix, with_app)
        check_deb(build, scratch, files_under(prefix), with_app)
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)

    if problems:
        print("\nThe installation or the package is not right:")
        for problem in problems:
            print("  - " + problem)
        return 1
    print("\ninstall and .deb checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The journeys: each a box set-up and a list of steps. A step acts as a person would (pointer,
keyboard), then checks what the window shows (through its accessibility tree) and what the box's
event log received. Later steps are added by writing a function and putting it in a list.
"""

import json
import os
import re
import time

from boxes import count
from journey import sha256_of
from packages import make_apk

BOX = 2  # the box lives at 127.0.X.2
APK_NAME = "kestro-journey.apk"
APK_PACKAGE = "com.example.journey"

# A box that asks a person on the TV before it trusts a new key. The scan's own 6-second handshake
# gives up before anybody allows it, so the first connection from the device screen is the one
# that the person allows. Its package manager takes 3 seconds, so each install's last stage is
# there to be seen, and its input tool takes 0.4 s to start, as on most boxes, so that keys pressed
# meanwhile queue up.
PROMPTING_BOX = "model=客厅电视,auth=prompt,prompt-delay=7,fault=pm-time=3,input-start=400"
# A box that trusts the app at once, for journeys that are about something else.
TRUSTING_BOX = "model=客厅电视,auth=accept"


# ---- the device list ----

def box_rows(j):
    """The list's rows for the box, top to bottom (a row names the box's address below its name)."""
    return [e for e in j.app.elements() if e.role == "list item" and e.description == j.boxes.address(BOX)]


def open_the_list(j):
    """The app starts on the device list, scans the test's network and lists the box."""
    j.host = j.boxes.host(BOX)
    j.app.wait_for("Kestro", "label")
    j.app.wait(lambda: box_rows(j), "the box's row in the list")
    j.row = j.app.settled(box_rows(j)[0].name, "list item")
    j.box_name = j.row.name
    j.expect(count(j.boxes.events(box=j.host), "connection") >= 1, "the scan reached the box")
    j.expect(j.app.shows("手动输入 IP 连接"), "the manual entry row is shown")
    j.expect(not j.app.shows("最后一次连接"), "no box was connected before")


ALLOW_HINT = "请在电视上点“允许”"
FINGERPRINT = re.compile(r"电视上显示的指纹：([0-9A-F]{2}(?::[0-9A-F]{2}){15})$")


def tap_the_box(j):
    """The device screen opens and connects; the box asks about the new key, and from that moment
    the screen says to press "允许" on the TV and shows the fingerprint that the TV shows."""
    j.expect(count(j.boxes.events(box=j.host), "online") == 0, "nobody allowed the key during the scan")
    prompts = count(j.boxes.events(box=j.host), "auth", result="prompt")
    j.desktop.click(j.row)
    j.app.wait_for(j.box_name, "label")
    j.expect(j.app.shows("Kestro", "push button"), "the back button says where it leads")
    expect_the_allow_hint(j, prompts)


def expect_the_allow_hint(j, prompts):
    j.wait_for_box("the box to ask about the key",
                   lambda events: count(events, "auth", result="prompt") > prompts)
    hint = j.app.wait_for(ALLOW_HINT, "label", exact=False, timeout=5).name
    j.expect(FINGERPRINT.search(hint), f"the hint shows the key's fingerprint as the TV does: {hint!r}")
    j.expect(count(j.boxes.events(box=j.host), "online") == 0, "the hint shows while the TV still asks")
    j.screenshot(f"{j.step_number:02d}-allow-on-the-tv")


def allow_on_the_tv(j):
    """Allowed on the TV (the box allows by itself after its delay): connected."""
    j.wait_for_box("the person to allow the key", lambda events: count(events, "auth", result="allowed") >= 1)
    j.app.wait_for("已连接到 客厅电视", "label")
    j.app.wait_for("已连接", "label")
    j.app.wait_for("断开", "push button")
    for action in ("安装 APK", "扫一扫", "重启盒子"):
        j.expect(j.app.shows(action, "push button"), f"{action} is offered")


# ---- the picker ----

def cancel_the_picker(j):
    """"安装 APK" opens the picker over the window; "取消" closes it and nothing happens."""
    pushes = count(j.boxes.events(), "push") + count(j.boxes.events(), "install_stream")
    j.app.tap("安装 APK", "push button")
    sheet = j.app.wait_for("选择 APK 文件", "dialog")
    j.expect(sheet.y < 60, "the picker fills the window from its top")
    if not os.listdir(j.app.downloads):
        j.app.wait_for("这个文件夹里没有文件", "label")
    j.screenshot(f"{j.step_number:02d}-picker")
    j.app.tap("取消", "push button")
    j.app.wait_gone("选择 APK 文件")
    j.app.wait_for("安装 APK", "push button")
    j.expect(not j.app.shows("提示", "label"), "a cancelled pick shows nothing")
    j.expect(count(j.boxes.events(), "push") + count(j.boxes.events(), "install_stream") == pushes,
             "nothing was sent to the box")
    j.app.check_running()


def cancel_the_picker_again(j):
    cancel_the_picker(j)


def pick_and_install_an_apk(j):
    """The APK in Downloads is picked; its upload and installation show their progress, then the result."""
    j.apk = make_apk(os.path.join(j.app.downloads, APK_NAME), 6 * 1024 * 1024, APK_PACKAGE, version_code=2)
    j.app.tap("安装 APK", "push button")
    j.app.wait_for("选择 APK 文件", "dialog")
    j.app.tap(APK_NAME, "list item")
    j.app.settled("打开", "push button")
    j.screenshot(f"{j.step_number:02d}-picker-with-apk")
    j.app.tap("打开", "push button")
    j.app.wait_gone("选择 APK 文件")
    # The box's package manager takes 3 seconds, so the last stage is there to be seen.
    j.app.wait_for("正在安装…", "label")
    j.screenshot(f"{j.step_number:02d}-installing")
    j.app.wait_for("安装结果", "label")
    j.app.wait_for(f"安装成功 ✅\n{APK_NAME}\nSuccess", "label")
    # The box lists `cmd`, so the package streams into its package manager, which records its digest.
    install = j.wait_for_box("the installation at the box", lambda events: next(
        (e for e in events if e.get("event") == "install"), None))
    j.expect(install.get("sha256") == sha256_of(j.apk), "the box received the picked file's bytes")
    j.expect(install.get("verdict") == "Success" and install.get("package") == APK_PACKAGE,
             f"the box installed it: {install}")
    j.expect(os.path.exists(j.apk), "the person's own file stays")


def close_the_install_result(j):
    j.app.tap("知道了", "push button")
    j.app.wait_gone("安装结果")


# Three packages picked at once, in this order; the second is an older version of the package
# installed above, which the box's package manager refuses (INSTALL_FAILED_VERSION_DOWNGRADE).
SEVERAL = [("tv-player.apk", "com.example.player", 1), ("kestro-journey-old.apk", APK_PACKAGE, 1),
           ("weather.apk", "com.example.weather", 3)]


def install_three_apks_in_a_row(j):
    """Three files chosen in the picker install one after another; the result lists each, the
    refused one with the box's verdict and the hint below it."""
    for name, package, version in SEVERAL:
        make_apk(os.path.join(j.app.downloads, name), 512 * 1024, package, version_code=version)
    installs = count(j.boxes.events(), "install")
    j.app.tap("安装 APK", "push button")
    j.app.wait_for("选择 APK 文件", "dialog")
    for name, _, _ in SEVERAL:
        j.app.tap(name, "list item")
        # Taps a moment apart, as a person's: two quick taps on a list would be a double tap.
        j.app.wait(lambda: j.app.find(name, "list item") and j.app.find(name, "list item")[0].checked,
                   f"{name} to be chosen")
    j.screenshot(f"{j.step_number:02d}-picker-several")
    j.app.tap("打开", "push button")
    j.app.wait_gone("选择 APK 文件")
    j.app.wait_for("安装中（1/3）：tv-player.apk", "label")
    j.app.wait_for("安装中（2/3）：kestro-journey-old.apk", "label")
    j.screenshot(f"{j.step_number:02d}-installing-several")
    j.app.wait_for("安装中（3/3）：weather.apk", "label")
    j.app.wait_for("安装结果", "label")
    result = j.app.wait_for("✅ tv-player.apk", "label", exact=False).name
    entries = result.split("\n\n")
    j.expect(len(entries) == 3, f"one entry per file: {result!r}")
    j.expect(entries[0] == "✅ tv-player.apk\nSuccess" and entries[2] == "✅ weather.apk\nSuccess",
             f"the first and the last file installed: {result!r}")
    refused = entries[1].split("\n") if len(entries) == 3 else []
    j.expect(len(refused) == 3 and refused[0] == "❌ kestro-journey-old.apk" and
             refused[1].startswith("安装失败：Failure [INSTALL_FAILED_VERSION_DOWNGRADE]") and
             refused[2].startswith("盒子上装的版本比这个安装包新"),
             f"the refused file shows the box's verdict and the hint below it: {result!r}")
    done = j.wait_for_box("the three installations", lambda events: [
        e for e in events if e.get("event") == "install"][installs:] if count(events, "install") >= installs + 3 else None)
    j.expect([(e.get("package"), e.get("verdict")) for e in done] ==
             [("com.example.player", "Success"), (APK_PACKAGE, "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"),
              ("com.example.weather", "Success")], f"one after another, in the order picked: {done}")
    j.screenshot(f"{j.step_number:02d}-install-results")
    j.app.tap("知道了", "push button")
    j.app.wait_gone("安装结果")


# ---- text ----

def send_text(j):
    """Typed into the field and sent: the box types exactly that."""
    j.app.tap("输入要发到电视上的文字", "text")
    j.desktop.type("100% it's")
    j.app.tap("发送", "push button")
    j.app.wait_for("已发送到电视", "label")
    j.wait_for_box("the text at the box", lambda events: any(
        e.get("event") == "text" and e.get("text") == "100% it's" for e in events))
    j.app.tap("知道了", "push button")
    j.app.wait_gone("已发送到电视")


def send_chinese_text_through_the_helper(j):
    """Chinese text on a box without the helper input method: the app offers it, installs it, and
    then the text arrives as typed."""
    j.app.tap("输入要发到电视上的文字", "text")
    j.desktop.type("你好，世界")
    j.app.tap("发送", "push button")  # enabled once the field holds text
    j.app.wait_for("安装输入助手？", "label")
    j.screenshot(f"{j.step_number:02d}-helper-offer")
    j.expect(not any(e.get("event") == "text" and e.get("text") == "你好，世界" for e in j.boxes.events()),
             "nothing was typed before the helper is there")
    j.app.tap("安装", "push button")
    j.app.wait_for("正在安装输入助手", "label")
    j.screenshot(f"{j.step_number:02d}-helper-installing")
    j.app.wait_for("已发送到电视", "label")
    install = j.wait_for_box("the helper's installation", lambda events: next(
        (e for e in events if e.get("event") == "install" and e.get("package") == "io.appium.settings"), None))
    j.expect(install.get("verdict") == "Success", f"the helper went on the box: {install}")
    j.wait_for_box("the Chinese text at the box", lambda events: any(
        e.get("event") == "text" and e.get("text") == "你好，世界" for e in events))
    j.app.tap("知道了", "push button")
    j.app.wait_gone("已发送到电视")


# ---- the remote ----

def key_codes(events, since):
    return [(e.get("code"), bool(e.get("longpress"))) for e in events[since:] if e.get("event") == "key"]


def press_keys_in_order(j):
    """The remote's tab opens the panel; quick taps with the mouse and then the keyboard reach the
    box in the order they were made, each once, though the box's input tool is slow to start."""
    before = len(j.boxes.events())
    j.app.tap("遥控器", "push button")
    keys = {name: j.app.settled(name, "push button") for name in ("上", "右", "下", "左", "确定")}
    for name in ("下", "下", "右", "上", "下", "左", "确定"):
        j.desktop.click(keys[name])
    j.desktop.key("Down", "Down")
    expected = [(code, False) for code in (20, 20, 22, 19, 20, 21, 23, 20, 20)]
    j.wait_for_box("nine presses", lambda events: len(key_codes(events, before)) >= len(expected))
    j.expect(key_codes(j.boxes.events(), before) == expected,
             f"in the order pressed, each once: {key_codes(j.boxes.events(), before)}")
    runs = [e.get("command", "") for e in j.boxes.events()[before:]
            if e.get("event") == "shell" and e.get("command", "").startswith("input keyevent")]
    j.expect(len(runs) < len(expected), f"presses made while the box was busy went together: {runs}")
    j.screenshot(f"{j.step_number:02d}-remote-open")


def long_press_ok(j):
    """"确定" held down: one long press reaches the box while it is held; letting go sends nothing more."""
    before = len(j.boxes.events())
    ok = j.app.settled("确定", "push button")
    j.desktop.press(ok)
    j.wait_for_box("the long press", lambda events: key_codes(events, before))
    j.desktop.release()
    j.app.tap("关闭", "push button")
    j.app.wait_gone("下", "push button")
    j.expect(key_codes(j.boxes.events(), before) == [(23, True)], f"one long press: {key_codes(j.boxes.events(), before)}")


# ---- the QR sheet ----

def open_and_close_the_qr_sheet(j):
    """"扫一扫" slides the scanner sheet up; a swipe down closes it."""
    j.app.tap("扫一扫", "push button")
    sheet = j.app.wait(lambda: next((e for e in j.app.elements() if e.name == "扫一扫" and e.role != "push button"),
                                    None), "the scanner sheet")
    j.app.wait(lambda: next((e for e in j.app.elements() if e.name == "扫一扫" and e.role != "push button"
                             and e.y < 60), None), "the sheet to finish sliding up")
    j.screenshot(f"{j.step_number:02d}-qr-sheet")
    x = sheet.x + sheet.width // 2
    j.desktop.drag((x, 200), (x, 700))
    j.app.wait(lambda: not any(e.name == "扫一扫" and e.role != "push button" for e in j.app.elements()),
               "the sheet to close")
    j.app.wait_for("扫一扫", "push button")


# ---- the connection ----

def disconnect(j):
    """"断开" closes the connection: the screen says so, and the box saw it go."""
    j.app.tap("断开", "push button")
    j.app.wait_for("已断开连接", "label")
    j.app.wait_for("未连接", "label")
    j.app.wait_for("重连", "push button")
    j.expect(not j.app.shows("已连接到 客厅电视", "label"), "the status line follows the state")
    j.wait_for_box("the box to see the connection close", lambda events: count(events, "disconnect") >= 1 and
                   events[-1].get("event") != "online")


def reconnect(j):
    """"重连": the box knows the key now and lets the app in at once."""
    trusted = count(j.boxes.events(), "auth", result="trusted")
    j.app.tap("重连", "push button")
    j.app.wait_for("已连接到 客厅电视", "label")
    j.wait_for_box("the box to trust the remembered key",
                   lambda events: count(events, "auth", result="trusted") > trusted)


def go_back_to_the_list(j):
    j.app.tap("Kestro", "push button")
    j.app.wait_for("最后一次连接", "label")
    rows = box_rows(j)
    j.expect(len(rows) == 2, f"the box is listed as the last connected one and among the devices: {rows}")


def delete_the_saved_box_by_swiping(j):
    """A leftward swipe on the box's row uncovers "删除"; the saved box goes, the found one stays."""
    row = box_rows(j)[-1]  # the device section's row; the first is the "最后一次连接" one
    y = row.centre[1]
    j.desktop.drag((row.x + row.width - 30, y), (row.x + row.width - 230, y))
    j.app.tap("删除", "push button")
    j.app.wait_gone("最后一次连接")
    rows = j.app.wait(lambda: box_rows(j), "the found box to stay listed")
    j.expect(len(rows) == 1, "listed once, as a found box")
    with open(os.path.join(j.app.config_dir, "defaults.json")) as settings:
        saved = json.load(settings)
    j.expect(not saved.get("com.kestro.savedDevices") or "[]" in str(saved.get("com.kestro.savedDevices")),
             f"nothing is saved any more: {saved}")


# ---- the end ----

def quit_with_ctrl_q(j):
    status = j.app.quit_with_keyboard()
    j.expect(status == 0, f"kestro-app ended with status {status}:\n{j.app.log_tail()}")


def open_the_box(j):
    """The list's box, opened and connected (a box that trusts the app at once)."""
    open_the_list(j)
    j.desktop.click(j.row)
    j.app.wait_for("已连接到 客厅电视", "label")


def cancel_the_picker_ten_times(j):
    for _ in range(10):
        cancel_the_picker(j)
    # Still answering: "断开" works and says so.
    disconnect(j)


# ---- the keyboard alone (no pointer at all) ----

def keyboard_open_the_box(j):
    """Tab reaches the box's row, Enter opens it; the box trusts the app at once."""
    j.app.tab_to(j.box_name, "list item")
    j.screenshot(f"{j.step_number:02d}-row-focused")
    j.desktop.key("Return")
    j.app.wait_for("已连接到 客厅电视", "label")
    j.app.wait_for("断开", "push button")


KEYBOARD_APKS = [("first.apk", "com.example.first"), ("second.apk", "com.example.second")]


def keyboard_install_two_files(j):
    """Ctrl+O opens the picker; the arrows and Space choose two files, Enter installs them; Enter
    closes the result."""
    for name, package in KEYBOARD_APKS:
        make_apk(os.path.join(j.app.downloads, name), 256 * 1024, package, version_code=1)
    installs = count(j.boxes.events(), "install")
    j.desktop.key("ctrl+o")
    j.app.wait_for("选择 APK 文件", "dialog")
    j.app.wait_for(KEYBOARD_APKS[-1][0], "list item")
    for name, _ in KEYBOARD_APKS:
        j.desktop.key("Down", "space")
        j.app.wait(lambda: j.app.find(name, "list item") and j.app.find(name, "list item")[0].checked,
                   f"{name} to be chosen")
    j.screenshot(f"{j.step_number:02d}-picker")
    j.desktop.key("Return")
    j.app.wait_gone("选择 APK 文件")
    result = j.app.wait_for("✅ first.apk", "label", exact=False).name
    j.expect(result == "✅ first.apk\nSuccess\n\n✅ second.apk\nSuccess", f"both installed: {result!r}")
    done = j.wait_for_box("the two installations", lambda events: [
        e for e in events if e.get("event") == "install"][installs:] if count(events, "install") >= installs + 2 else None)
    j.expect([(e.get("package"), e.get("verdict")) for e in done] ==
             [(package, "Success") for _, package in KEYBOARD_APKS], f"in the order chosen: {done}")
    j.screenshot(f"{j.step_number:02d}-results")
    j.desktop.key("Return")
    j.app.wait_gone("安装结果")


def keyboard_send_text(j):
    """Tab reaches the text field; Enter sends what was typed, and Enter closes the notice."""
    j.app.tab_to("输入要发到电视上的文字", "text")
    j.desktop.type("hello tv")
    j.desktop.key("Return")
    j.app.wait_for("已发送到电视", "label")
    j.wait_for_box("the text at the box", lambda events: any(
        e.get("event") == "text" and e.get("text") == "hello tv" for e in events))
    j.desktop.key("Return")
    j.app.wait_gone("已发送到电视")


def keyboard_open_the_remote(j):
    """Ctrl+K opens the remote; its keys answer to the keyboard."""
    j.desktop.key("ctrl+k")
    j.app.settled("确定", "push button")
    j.screenshot(f"{j.step_number:02d}-remote")


def hold(j, key, seconds=1.5):
    """Holds `key` down for `seconds`, long enough for the X server to repeat it many times."""
    j.desktop.key_down(key)
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            j.app.check_running()
            time.sleep(0.05)
    finally:
        j.desktop.key_up(key)


def keyboard_hold_keys(j):
    """OK held is one long press and an arrow held is one press, whatever the keyboard repeats; a
    last key pressed afterwards marks the end (presses reach the box in order)."""
    before = len(j.boxes.events())
    hold(j, "Return")
    hold(j, "Down")
    j.desktop.key("0")  # mute: the marker
    j.wait_for_box("the marker key", lambda events: (164, False) in key_codes(events, before))
    j.expect(key_codes(j.boxes.events(), before) == [(23, True), (20, False), (164, False)],
             f"one long press, one press, then the marker: {key_codes(j.boxes.events(), before)}")


def keyboard_close_the_remote_with_escape(j):
    j.desktop.key("Escape")
    j.app.wait_gone("确定", "push button")


def keyboard_go_back(j):
    """Alt+← leaves the box for the list, which lists it as the last connected one."""
    j.desktop.key("alt+Left")
    j.app.wait_for("最后一次连接", "label")
    j.wait_for_box("the box to see the connection close", lambda events: count(events, "disconnect") >= 1)


# ---- a wide window ----

def wide_list_and_box_side_by_side(j):
    """At 1280x800 the list stays at the left and the box opens beside it; nothing spans the window.
    The row now carries the model that the box told on connecting, so it is found by its address."""
    j.app.wait(lambda: box_rows(j), "the box's row in the list")
    row = j.app.settled(box_rows(j)[0].name, "list item")
    install = j.app.settled("安装 APK", "push button")
    j.expect(row.x + row.width <= install.x, f"the list and the box side by side: {row}, {install}")
    j.expect(install.width <= 620, f"the groups keep a readable width: {install}")
    j.expect(bool(box_rows(j)), "the list stays on screen")
    j.screenshot("device")


def wide_remote_beside_the_actions(j):
    """"遥控器" opens the remote as a panel beside the actions; a held OK is one long press."""
    install = j.app.settled("安装 APK", "push button")
    j.app.tap("遥控器", "push button")
    ok = j.app.settled("确定", "push button")
    j.expect(ok.x > install.x + install.width, f"the panel is beside the actions: {ok}, {install}")
    j.expect(j.app.shows("安装 APK", "push button"), "the actions stay in view")
    j.screenshot("remote")
    before = len(j.boxes.events())
    hold(j, "Return")
    j.desktop.key("Down")
    j.wait_for_box("the marker key", lambda events: (20, False) in key_codes(events, before))
    j.expect(key_codes(j.boxes.events(), before) == [(23, True), (20, False)],
             f"one long press, then the marker: {key_codes(j.boxes.events(), before)}")
    j.desktop.key("Escape")
    j.app.wait_gone("确定", "push button")


def wide_dialog_centred(j):
    """The result of an installation sits in the middle of the window."""
    alert = j.app.wait_for("安装结果", "label")
    middle = alert.x + alert.width // 2
    frame = next(e for e in j.app.elements() if e.role == "frame")
    j.expect(abs(middle - (frame.x + frame.width // 2)) < 20, f"centred over the window: {alert}, {frame}")


def wide_install_one(j):
    pick_and_install_an_apk(j)
    wide_dialog_centred(j)
    j.screenshot("results")
    close_the_install_result(j)


def wide_qr_without_a_camera(j):
    """Without a camera the scanner sheet says so and offers 取消."""
    j.app.tap("扫一扫", "push button")
    j.app.wait_for("没有找到可用的摄像头", "label", exact=False)
    j.screenshot("qr")
    j.app.tap("取消", "push button")
    j.app.wait_gone("没有找到可用的摄像头", exact=False)


def wide_list(j):
    """The list, with its 全部/已保存 switch where a screen reader finds it (全部 chosen)."""
    open_the_list(j)
    segments = {name: j.app.find(name) for name in ("全部", "已保存")}
    j.expect(all(segments.values()), f"both segments are in the accessibility tree: {segments}")
    j.expect(segments["全部"][0].checked and not segments["已保存"][0].checked, f"全部 is the chosen one: {segments}")
    j.screenshot("list")


JOURNEYS = {
    # The journey, start to end.
    "journey": (
        {BOX: PROMPTING_BOX},
        [open_the_list, tap_the_box, allow_on_the_tv, cancel_the_picker, cancel_the_picker_again,
         pick_and_install_an_apk, close_the_install_result, install_three_apks_in_a_row, send_text,
         send_chinese_text_through_the_helper, press_keys_in_order, long_press_ok, open_and_close_the_qr_sheet, disconnect, reconnect, go_back_to_the_list, delete_the_saved_box_by_swiping,
         quit_with_ctrl_q],
    ),
    "cancel-picker": (
        {BOX: TRUSTING_BOX},
        [open_the_box, cancel_the_picker_ten_times, quit_with_ctrl_q],
    ),
    # The keyboard alone, no pointer at all: a box opened, two files installed, text sent with
    # Enter, the remote opened, keys held, the remote closed with Escape, back to the list.
    "keyboard": (
        {BOX: TRUSTING_BOX},
        [open_the_list, keyboard_open_the_box, keyboard_install_two_files, keyboard_send_text,
         keyboard_open_the_remote, keyboard_hold_keys, keyboard_close_the_remote_with_escape, keyboard_go_back,
         quit_with_ctrl_q],
    ),
    # A desktop window: list and box side by side, the remote beside the actions, dialogs centred.
    # Its screenshots are the README's.
    "wide": (
        {BOX: PROMPTING_BOX},
        [wide_list, tap_the_box, allow_on_the_tv, wide_list_and_box_side_by_side, wide_install_one,
         install_three_apks_in_a_row, send_chinese_text_through_the_helper, wide_remote_beside_the_actions,
         wide_qr_without_a_camera, quit_with_ctrl_q],
        {"screen": (1280, 800), "geometry": "0,0,1280,800"},
    ),
}

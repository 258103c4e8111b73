"""The journeys: each a box set-up and a list of steps. A step acts as a person would (pointer,
keyboard), then checks what the window shows (through its accessibility tree) and what the box's
event log received. Later steps are added by writing a function and putting it in a list.
"""

import json
import os

from boxes import count
from journey import make_apk, sha256_of

BOX = 2  # the box lives at 127.0.X.2
APK_NAME = "kestro-journey.apk"

# A box that asks a person on the TV before it trusts a new key. The scan's own 6-second handshake
# gives up before anybody allows it, so the first connection from the device screen is the one
# that the person allows.
PROMPTING_BOX = "model=客厅电视,auth=prompt,prompt-delay=7,fault=pm-time=3"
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


def tap_the_box(j):
    """The device screen opens and connects; the box asks about the new key."""
    j.expect(count(j.boxes.events(box=j.host), "online") == 0, "nobody allowed the key during the scan")
    prompts = count(j.boxes.events(box=j.host), "auth", result="prompt")
    j.desktop.click(j.row)
    j.app.wait_for(j.box_name, "label")
    j.app.wait_for("正在连接…", "label")
    j.expect(j.app.shows("Kestro", "push button"), "the back button says where it leads")
    j.wait_for_box("the box to ask about the key",
                   lambda events: count(events, "auth", result="prompt") > prompts)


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
    pushes = count(j.boxes.events(), "push")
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
    j.expect(count(j.boxes.events(), "push") == pushes, "nothing was sent to the box")
    j.app.check_running()


def cancel_the_picker_again(j):
    cancel_the_picker(j)


def pick_and_install_an_apk(j):
    """The APK in Downloads is picked; its upload and installation show their progress, then the result."""
    j.apk = make_apk(os.path.join(j.app.downloads, APK_NAME), 6 * 1024 * 1024)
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
    j.app.wait_for("安装成功 ✅\nSuccess", "label")
    push = j.wait_for_box("the upload at the box", lambda events: next(
        (e for e in events if e.get("event") == "push"), None))
    j.expect(push.get("sha256") == sha256_of(j.apk), "the box received the picked file's bytes")
    install = j.wait_for_box("the installation at the box", lambda events: next(
        (e for e in events if e.get("event") == "install"), None))
    j.expect(install.get("verdict") == "Success", f"the box installed it: {install}")
    j.expect(os.path.exists(j.apk), "the person's own file stays")


def close_the_install_result(j):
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


# ---- the remote ----

def press_down_with_mouse_and_keyboard(j):
    """The remote's tab opens the panel; "下" three times with the mouse, twice with the keyboard."""
    before = count(j.boxes.events(), "key", code=20)
    j.app.tap("遥控器", "push button")
    down = j.app.settled("下", "push button")
    for _ in range(3):
        j.desktop.click(down)
    j.wait_for_box("three presses of 下", lambda events: count(events, "key", code=20) >= before + 3)
    j.desktop.key("Down", "Down")
    j.wait_for_box("five presses of 下", lambda events: count(events, "key", code=20) >= before + 5)
    j.expect(count(j.boxes.events(), "key", code=20) == before + 5, "each press reached the box once")
    j.screenshot(f"{j.step_number:02d}-remote-open")
    j.app.tap("关闭", "push button")
    j.app.wait_gone("下", "push button")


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


JOURNEYS = {
    # The journey, start to end.
    "journey": (
        {BOX: PROMPTING_BOX},
        [open_the_list, tap_the_box, allow_on_the_tv, cancel_the_picker, cancel_the_picker_again,
         pick_and_install_an_apk, close_the_install_result, send_text, press_down_with_mouse_and_keyboard,
         open_and_close_the_qr_sheet, disconnect, reconnect, go_back_to_the_list, delete_the_saved_box_by_swiping,
         quit_with_ctrl_q],
    ),
    "cancel-picker": (
        {BOX: TRUSTING_BOX},
        [open_the_box, cancel_the_picker_ten_times, quit_with_ctrl_q],
    ),
}

/*
 * Runs the control window as one ControlWindow object tied to its HWND through GWLP_USERDATA.
 * Messages enter at proc, pass to handle and go on to onCommand or onStrength. A change runs
 * through change(), which waits for the elevated helper and then lets refresh() reload m_settings
 * and m_rows from the model. m_busy marks that wait: it refuses a second change, pauses the
 * timer's refresh and defers Quit. create() builds fonts, controls, icons and the timer during
 * WM_CREATE, in that order, because each step uses the ones before it.
 */
#include "tools/control/control_window.h"

#include <commctrl.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "identity/product.h"
#include "tools/config/settings.h"
#include "tools/control/control_ids.h"
#include "tools/control/control_model.h"
#include "tools/control/elevated_run.h"
#include "tools/control/icon.h"

namespace bwcontrol {

namespace {

constexpr UINT_PTR kRefreshTimer = 1;
// Each tick reads the registry and the status record again, so changes made outside this window
// show up within about two seconds while it is visible.
constexpr UINT kRefreshMs = 2000;
// The layout in units of a 96-dpi screen, scaled to the system's DPI.
constexpr int kClientWidth = 600;
constexpr int kClientHeight = 500;

// Lives from WM_NCCREATE to WM_NCDESTROY of its window. DestroyWindow runs the final messages
// before it returns, so a method that calls it, directly or through change(), must not touch
// members afterwards.
class ControlWindow {
public:
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

private:
    LRESULT handle(UINT msg, WPARAM wParam, LPARAM lParam);
    void create();
    HWND addControl(const wchar_t* cls, const wchar_t* text, DWORD style, int id, int x, int y,
                    int w, int h, DWORD exStyle = 0);
    int scale(int units) const { return MulDiv(units, m_dpi, 96); }
    void refresh();
    void refreshSettings();
    void refreshDevices();
    void updateDeviceButtons();
    void onCommand(int id, int code);
    void onStrength(int request);
    bool change(const std::wstring& arguments, const std::wstring& done);
    void changeSetting(const wchar_t* name, unsigned value, const std::wstring& done);
    void attachSelected(bool attach);
    void setMessage(const std::wstring& text);
    void setPending(const std::wstring& note);
    void openLog();
    void openGuide();
    void openFile(const std::wstring& path);
    int selectedRow() const;
    void addTrayIcon();
    void updateTrayIcon();
    void showTrayMenu();
    void showWindow();

    HWND m_hwnd = nullptr;
    HFONT m_font = nullptr;
    HFONT m_boldFont = nullptr;
    int m_dpi = 96;
    // True only if the shell accepted the icon. It decides whether closing hides or destroys the
    // window, and whether there is an icon to modify and delete.
    bool m_tray = false;
    HICON m_icons[2] = {};     // small: off, on (tray and caption)
    HICON m_bigIcons[2] = {};  // large: off, on (task switcher)
    // The starting -1 matches neither off (0) nor on (1), so the first refresh sets the icons
    // whatever the switch says.
    int m_trayState = -1;      // which icon the tray shows
    bool m_busy = false;
    bool m_quitPending = false;  // Quit chosen while a helper ran
    Settings m_settings;
    // List item i shows m_rows[i]; selectedRow() results are used as indexes into this vector, so
    // the list must stay unsorted.
    std::vector<DeviceRow> m_rows;
};

ControlWindow* windowOf(HWND hwnd) {
    return reinterpret_cast<ControlWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

LRESULT CALLBACK ControlWindow::proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
        // The window owns it: WM_NCDESTROY, the window's last message, deletes it.
        auto* self = new ControlWindow();  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
        self->m_hwnd = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    ControlWindow* self = windowOf(hwnd);  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
    // Messages that come before WM_NCCREATE, such as WM_GETMINMAXINFO, find no object yet and get
    // the default handling.
    if (self == nullptr) {
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    const LRESULT result = self->handle(msg, wParam, lParam);
    // A handler may have destroyed the window during handle(); a nested call of proc has then
    // already deleted self. So only the local msg is tested here, and self is used again only when
    // this very call carries WM_NCDESTROY.
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        delete self;
    }
    return result;
}

HWND ControlWindow::addControl(const wchar_t* cls, const wchar_t* text, DWORD style, int id, int x,
                               int y, int w, int h, DWORD exStyle) {
    // Callers give positions and sizes in 96-dpi units: at 144 dpi an x of 20 becomes 30. For a
    // child window the menu argument carries the control id, by which GetDlgItem finds it later.
    HWND control = CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, scale(x),
                                   scale(y), scale(w), scale(h), m_hwnd,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   GetModuleHandleW(nullptr), nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
    return control;
}

void ControlWindow::create() {
    HDC screen = GetDC(nullptr);
    m_dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    // Keeps scale() from shrinking the layout below its design size. m_dpi must be settled before
    // the fonts and the first addControl, which both depend on it.
    if (m_dpi < 96) {
        m_dpi = 96;
    }
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    LOGFONTW face = metrics.lfMessageFont;
    // A negative height asks for the character height without internal leading: 9 points give -12
    // at 96 dpi and -18 at 144 dpi.
    face.lfHeight = -MulDiv(9, m_dpi, 72);
    face.lfWidth = 0;
    face.lfWeight = FW_NORMAL;
    m_font = CreateFontIndirectW(&face);
    face.lfWeight = FW_BOLD;
    m_boldFont = CreateFontIndirectW(&face);

    // The window's outer size for the client area we lay out.
    RECT frame = {0, 0, scale(kClientWidth), scale(kClientHeight)};
    AdjustWindowRectEx(&frame, GetWindowLongW(m_hwnd, GWL_STYLE), FALSE,
                       GetWindowLongW(m_hwnd, GWL_EXSTYLE));
    // AdjustWindowRectEx moves left and top below zero to make room for the frame, so the outer
    // size is the difference of the edges, not right and bottom alone.
    SetWindowPos(m_hwnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER);

    addControl(L"BUTTON", L"Sound", BS_GROUPBOX, IDC_BW_SOUND_GROUP, 8, 6, 584, 184);
    // BS_CHECKBOX, unlike BS_AUTOCHECKBOX, does not flip its own mark on a click. The mark changes
    // only in refreshSettings, so a declined change leaves nothing to undo.
    addControl(L"BUTTON", L"Brightwave on: lift quiet sound on the attached devices",
               BS_CHECKBOX | WS_TABSTOP, IDC_BW_ENABLED, 20, 28, 560, 24);
    addControl(L"BUTTON", L"Noise guard: keep the hiss under quiet speech down",
               BS_CHECKBOX | WS_TABSTOP, IDC_BW_NOISE_GUARD, 20, 54, 560, 24);
    addControl(L"BUTTON", L"Limiter: no peak above -1 dBFS (changes at the next stream)",
               BS_CHECKBOX | WS_TABSTOP, IDC_BW_LIMITER, 20, 80, 560, 24);
    addControl(L"STATIC", L"Strength", SS_LEFT, IDC_BW_STRENGTH_LABEL, 20, 114, 70, 20);
    HWND track = addControl(TRACKBAR_CLASSW, L"", TBS_HORZ | TBS_AUTOTICKS | WS_TABSTOP,
                            IDC_BW_STRENGTH, 92, 108, 400, 32);
    // The range starts at 0 and ends at BW_STRENGTH_FULL, so the slider position is the stored
    // strength itself and needs no conversion in either direction.
    SendMessageW(track, TBM_SETRANGE, TRUE, MAKELPARAM(0, BW_STRENGTH_FULL));
    SendMessageW(track, TBM_SETTICFREQ, 10, 0);
    SendMessageW(track, TBM_SETPAGESIZE, 0, 10);
    addControl(L"STATIC", L"100 %", SS_LEFT, IDC_BW_STRENGTH_TEXT, 500, 114, 80, 20);
    addControl(L"STATIC", L"", SS_LEFT, IDC_BW_NOTE, 20, 146, 420, 38);
    // Starts disabled; setPending enables it when a change waits for a restart.
    addControl(L"BUTTON", L"Restart audio", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED,
               IDC_BW_RESTART, 450, 148, 130, 28);

    addControl(L"BUTTON", L"Playback devices", BS_GROUPBOX, IDC_BW_DEVICE_GROUP, 8, 196, 584, 222);
    HWND list =
        addControl(WC_LISTVIEWW, L"", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP,
                   IDC_BW_DEVICES, 20, 218, 560, 150, WS_EX_CLIENTEDGE);
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    // refreshDevices fills the cells in this order: the name as the item, then attachment and
    // working as subitems 1 and 2. The widths add up to 556 of the list's 560 units.
    const struct {
        const wchar_t* title;
        int width;
    } columns[] = {{L"Device", 252}, {L"Brightwave", 84}, {L"Working", 220}};
    for (int i = 0; i < 3; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.pszText = const_cast<wchar_t*>(columns[i].title);
        column.cx = scale(columns[i].width);
        SendMessageW(list, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
    }
    addControl(L"BUTTON", L"Attach", BS_PUSHBUTTON | WS_TABSTOP, IDC_BW_ATTACH, 20, 378, 96, 28);
    addControl(L"BUTTON", L"Detach", BS_PUSHBUTTON | WS_TABSTOP, IDC_BW_DETACH, 124, 378, 96, 28);
    addControl(L"BUTTON", L"Refresh", BS_PUSHBUTTON | WS_TABSTOP, IDC_BW_REFRESH, 228, 378, 96, 28);

    addControl(L"STATIC", L"", SS_LEFT, IDC_BW_MESSAGE, 12, 426, 576, 36);
    addControl(L"BUTTON", L"Open the log", BS_PUSHBUTTON | WS_TABSTOP, IDC_BW_LOG, 12, 464, 130,
               28);
    addControl(L"BUTTON", L"Open the guide", BS_PUSHBUTTON | WS_TABSTOP, IDC_BW_GUIDE, 150, 464,
               130, 28);
    SendDlgItemMessageW(m_hwnd, IDC_BW_NOTE, WM_SETFONT, reinterpret_cast<WPARAM>(m_boldFont),
                        FALSE);

    // Index 0 is the off icon and 1 the on icon, which lets updateTrayIcon use the switch as an
    // index. The object owns all four until WM_DESTROY.
    for (int on = 0; on < 2; ++on) {
        m_icons[on] = makeBrightwaveIcon(GetSystemMetrics(SM_CXSMICON), on != 0);
        m_bigIcons[on] = makeBrightwaveIcon(GetSystemMetrics(SM_CXICON), on != 0);
    }
    // Must come before refresh(): updateTrayIcon remembers the state it has shown, so with m_tray
    // still false it would skip the tray and not try again until the switch changed.
    addTrayIcon();
    refresh();
    SetTimer(m_hwnd, kRefreshTimer, kRefreshMs, nullptr);
}

void ControlWindow::refresh() {
    refreshSettings();
    refreshDevices();
}

void ControlWindow::refreshSettings() {
    m_settings = readSettings();
    CheckDlgButton(m_hwnd, IDC_BW_ENABLED, m_settings.enabled ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(m_hwnd, IDC_BW_NOISE_GUARD, m_settings.noiseGuard ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(m_hwnd, IDC_BW_LIMITER, m_settings.limiter ? BST_CHECKED : BST_UNCHECKED);
    updateTrayIcon();
    HWND track = GetDlgItem(m_hwnd, IDC_BW_STRENGTH);
    // The trackbar holds the mouse capture while its thumb is dragged. Writing the stored strength
    // then, for example from a timer tick, would pull the thumb away from the mouse.
    if (GetCapture() != track) {
        SendMessageW(track, TBM_SETPOS, TRUE, static_cast<LPARAM>(m_settings.strength));
        SetDlgItemTextW(m_hwnd, IDC_BW_STRENGTH_TEXT,
                        (std::to_wstring(m_settings.strength) + L" %").c_str());
    }
}

void ControlWindow::refreshDevices() {
    std::wstring problem;
    std::vector<DeviceRow> rows = readDevices(problem);
    // On a failed read the rows are empty, so the list empties and the message says why. A
    // successful read leaves the message line alone, which keeps the result of the last change
    // visible.
    if (!problem.empty()) {
        setMessage(problem);
    }
    HWND list = GetDlgItem(m_hwnd, IDC_BW_DEVICES);
    const int selected = selectedRow();
    // The selection is remembered by device id, not by row, because a device that became active or
    // inactive moves within the list. It must be read before m_rows is replaced.
    const std::wstring selectedId =
        selected >= 0 && selected < static_cast<int>(m_rows.size()) ? m_rows[selected].id : L"";
    m_rows = std::move(rows);
    // Drawing is off while the list is rebuilt, since it would otherwise flicker on every timer
    // tick; the repaint is asked for once at the end.
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    for (size_t i = 0; i < m_rows.size(); ++i) {
        const DeviceRow& r = m_rows[i];
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(i);
        item.pszText = const_cast<wchar_t*>(r.name.c_str());
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        const std::wstring* cells[] = {&r.attachment, &r.working};
        for (int c = 0; c < 2; ++c) {
            item.iSubItem = c + 1;
            // The message structure wants a writable pointer, but the list view only reads the
            // text here and keeps its own copy.
            item.pszText = const_cast<wchar_t*>(cells[c]->c_str());
            SendMessageW(list, LVM_SETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item));
        }
        if (r.id == selectedId) {
            item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            item.state = LVIS_SELECTED | LVIS_FOCUSED;
            SendMessageW(list, LVM_SETITEMSTATE, i, reinterpret_cast<LPARAM>(&item));
        }
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
    // Called directly because a device that has gone leaves no selection to announce, and because
    // m_busy or the attachment may have changed without a new selection.
    updateDeviceButtons();
}

int ControlWindow::selectedRow() const {
    // Searching from -1 covers the whole list; the result is -1 when nothing is selected, so
    // callers check the range before indexing m_rows.
    return static_cast<int>(SendDlgItemMessageW(m_hwnd, IDC_BW_DEVICES, LVM_GETNEXTITEM,
                                                static_cast<WPARAM>(-1), LVNI_SELECTED));
}

void ControlWindow::updateDeviceButtons() {
    const int row = selectedRow();
    const bool valid = row >= 0 && row < static_cast<int>(m_rows.size());
    EnableWindow(GetDlgItem(m_hwnd, IDC_BW_ATTACH), valid && !m_rows[row].attached && !m_busy);
    // A row "reset by the driver: repair" is not attached but still has a record, so both buttons
    // are enabled: Attach repairs it and Detach is offered as well.
    EnableWindow(GetDlgItem(m_hwnd, IDC_BW_DETACH),
                 valid && m_rows[row].attachment != L"not attached" && !m_busy);
}

void ControlWindow::setMessage(const std::wstring& text) {
    SetDlgItemTextW(m_hwnd, IDC_BW_MESSAGE, text.c_str());
}

void ControlWindow::setPending(const std::wstring& note) {
    SetDlgItemTextW(m_hwnd, IDC_BW_NOTE, note.c_str());
    // An empty note both clears the line and disables Restart audio, so the button is available
    // exactly while a note is shown.
    EnableWindow(GetDlgItem(m_hwnd, IDC_BW_RESTART), !note.empty());
}

// One elevated run; the controls then show the registry as it now is.
bool ControlWindow::change(const std::wstring& arguments, const std::wstring& done) {
    // False means the change did not go through or cannot be followed up: another helper is
    // running, Quit was chosen during the wait, or the outcome was a problem.
    if (m_busy) {
        return false;
    }
    m_busy = true;
    setMessage(L"Waiting for brightwave-config " + arguments + L" ...");
    const HelperOutcome outcome = runHelperElevated(m_hwnd, arguments);
    // Cleared before refresh(), because updateDeviceButtons keeps Attach and Detach disabled while
    // it is set.
    m_busy = false;
    if (m_quitPending) {
        // The window (and this object) goes now; the callers touch nothing
        // after a false return.
        DestroyWindow(m_hwnd);
        return false;
    }
    const std::wstring problem = outcomeProblem(outcome, arguments);
    setMessage(problem.empty() ? done : problem);
    // Comes after the result message, so that a failure to read the devices replaces it. It also
    // runs after a declined change and puts the slider back to the stored strength.
    refresh();
    return problem.empty();
}

void ControlWindow::changeSetting(const wchar_t* name, unsigned value, const std::wstring& done) {
    // The result is dropped on purpose of the rule above: nothing may follow here, as the object
    // can be gone.
    change(setArguments(name, value), done);
}

void ControlWindow::onStrength(int request) {
    HWND track = GetDlgItem(m_hwnd, IDC_BW_STRENGTH);
    const unsigned pos = static_cast<unsigned>(SendMessageW(track, TBM_GETPOS, 0, 0));
    SetDlgItemTextW(m_hwnd, IDC_BW_STRENGTH_TEXT, (std::to_wstring(pos) + L" %").c_str());
    // A drag from 100 to 70 sends many requests that only update the label; the one TB_ENDTRACK at
    // the end starts a single elevated run. Ending on the stored strength starts none.
    if (request != TB_ENDTRACK || pos == m_settings.strength) {
        return;
    }
    changeSetting(BW_STRENGTH_VALUE, pos,
                  L"Strength " + std::to_wstring(pos) + L" %: playing streams follow at once.");
}

void ControlWindow::attachSelected(bool attach) {
    const int row = selectedRow();
    if (row < 0 || row >= static_cast<int>(m_rows.size())) {
        setMessage(L"Choose a device in the list first.");
        return;
    }
    const DeviceRow device = m_rows[row];
    // The texts are complete before change() runs, since its refresh replaces m_rows and may
    // reorder it.
    const std::wstring done =
        (attach ? L"Attached to " : L"Detached from ") + device.name +
        L". This takes effect when the audio service restarts: Restart audio does it now.";
    if (change((attach ? L"attach " : L"detach ") + device.id, done)) {
        setPending(L"Devices changed: they take effect when the audio service restarts.");
    }
}

void ControlWindow::onCommand(int id, int code) {
    switch (id) {
    case IDC_BW_ENABLED:
        // The new value is the opposite of the registry state last read, not of the check box.
        // With m_settings.enabled true this writes 0.
        changeSetting(BW_SWITCH_VALUE, m_settings.enabled ? 0 : 1,
                      m_settings.enabled ? L"Brightwave is off: the sound passes unchanged."
                                         : L"Brightwave is on.");
        break;
    case IDC_BW_NOISE_GUARD:
        changeSetting(BW_NOISE_GUARD_VALUE, m_settings.noiseGuard ? 0 : 1,
                      m_settings.noiseGuard ? L"Noise guard off." : L"Noise guard on.");
        break;
    case IDC_BW_LIMITER: {
        // Kept in a local because change() reloads m_settings; testing the member afterwards would
        // see the new state instead of the requested one.
        const bool on = !m_settings.limiter;
        if (change(setArguments(BW_LIMITER_VALUE, on ? 1 : 0),
                   std::wstring(on ? L"Limiter on" : L"Limiter off") +
                       L": playing streams keep the old setting until they start again.")) {
            setPending(
                L"The limiter changes at the next stream. Restart audio applies it now "
                L"(sound stops for a moment).");
        }
        break;
    }
    case IDC_BW_RESTART:
        if (change(L"restart-audio", L"The audio service restarted: every change is in effect.")) {
            // Only a successful restart clears the note. After a failure the earlier changes are
            // still waiting and the button stays enabled.
            setPending(L"");
        }
        break;
    case IDC_BW_ATTACH:
    case IDC_BW_DETACH:
        attachSelected(id == IDC_BW_ATTACH);
        break;
    case IDC_BW_REFRESH:
        refresh();
        setMessage(L"");
        break;
    case IDC_BW_LOG:
        openLog();
        break;
    case IDC_BW_GUIDE:
        openGuide();
        break;
    case IDM_BW_OPEN:
        showWindow();
        break;
    case IDM_BW_TOGGLE:
        // Takes the same path as the check box, so the tray command follows the same m_busy rule
        // and reports on the same message line.
        onCommand(IDC_BW_ENABLED, BN_CLICKED);
        break;
    case IDM_BW_QUIT:
        // Not from inside a helper's wait: the window would go under it.
        if (m_busy) {
            // change() sees this once the helper returns and destroys the window then.
            m_quitPending = true;
        } else {
            DestroyWindow(m_hwnd);
        }
        break;
    default:
        (void)code;
        break;
    }
}

void ControlWindow::openFile(const std::wstring& path) {
    const INT_PTR r = reinterpret_cast<INT_PTR>(
        ShellExecuteW(m_hwnd, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32; 32 and below are error codes.
    if (r > 32) {
        return;
    }
    // No program for the file's type: Notepad reads both the log and the guide.
    const std::wstring quoted = L"\"" + path + L"\"";
    const INT_PTR n = reinterpret_cast<INT_PTR>(
        ShellExecuteW(m_hwnd, L"open", L"notepad.exe", quoted.c_str(), nullptr, SW_SHOWNORMAL));
    if (n <= 32) {
        setMessage(L"Cannot open " + path + L" (error " + std::to_wstring(n) + L").");
    }
}

void ControlWindow::openLog() {
    std::wstring ini;
    std::wstring file;
    bwconfig::debugLogLocation(ini, file);
    // An empty ini means logging is off, yet file is still used to tell where the lines would go.
    if (ini.empty()) {
        setMessage(
            L"The debug log is off: a DbgLog.ini at C:\\DbgLog.ini turns it on (the guide "
            L"says how). Its lines would go to " +
            file);
        return;
    }
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        setMessage(L"No log lines yet; they will go to " + file);
        return;
    }
    openFile(file);
}

void ControlWindow::openGuide() {
    // Beside the program (the install folder), or one up (the zip's x64\ and x86\).
    const std::wstring helper = helperPath();
    const std::wstring folder = helper.substr(0, helper.find_last_of(L"\\/") + 1);
    std::wstring guide = folder + L"README.md";
    if (GetFileAttributesW(guide.c_str()) == INVALID_FILE_ATTRIBUTES) {
        guide = folder + L"..\\README.md";
    }
    if (GetFileAttributesW(guide.c_str()) == INVALID_FILE_ATTRIBUTES) {
        setMessage(L"The guide " + guide + L" is missing: run the installer again to repair it.");
        return;
    }
    openFile(guide);
}

void ControlWindow::addTrayIcon() {
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = m_hwnd;
    // The shell knows the icon by window and uID together, so the modify and delete calls must use
    // the same pair.
    icon.uID = 1;
    icon.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    icon.uCallbackMessage = BW_CONTROL_TRAY;
    icon.hIcon = m_icons[0];
    lstrcpynW(icon.szTip, L"Brightwave", ARRAYSIZE(icon.szTip));
    m_tray = Shell_NotifyIconW(NIM_ADD, &icon) != FALSE;
}

// The tray and the caption show the switch.
void ControlWindow::updateTrayIcon() {
    const int on = m_settings.enabled ? 1 : 0;
    // The timer comes through here on every visible refresh; the early return spares the shell and
    // the caption updates that change nothing.
    if (on == m_trayState) {
        return;
    }
    m_trayState = on;
    // WM_SETICON does not hand over ownership: the window goes on using these handles, so they
    // must outlive it in use and are destroyed only in WM_DESTROY.
    SendMessageW(m_hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icons[on]));
    SendMessageW(m_hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_bigIcons[on]));
    if (!m_tray) {
        return;
    }
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = m_hwnd;
    icon.uID = 1;
    icon.uFlags = NIF_ICON | NIF_TIP;
    icon.hIcon = m_icons[on];
    lstrcpynW(icon.szTip, on ? L"Brightwave: on" : L"Brightwave: off", ARRAYSIZE(icon.szTip));
    Shell_NotifyIconW(NIM_MODIFY, &icon);
}

void ControlWindow::showTrayMenu() {
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, IDM_BW_OPEN, L"Open Brightwave");
    AppendMenuW(menu, MF_STRING | (m_settings.enabled ? MF_CHECKED : 0), IDM_BW_TOGGLE,
                L"Brightwave on");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, IDM_BW_QUIT, L"Quit");
    POINT at;
    GetCursorPos(&at);
    // Without the window in the foreground, a click outside the popup menu would not close it.
    SetForegroundWindow(m_hwnd);
    // TPM_RETURNCMD is not given, so the choice arrives as WM_COMMAND and onCommand handles it
    // like a button.
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, m_hwnd, nullptr);
    DestroyMenu(menu);
}

void ControlWindow::showWindow() {
    // The timer skips a hidden window, so its contents may be old; they are reloaded before it
    // appears.
    refresh();
    ShowWindow(m_hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(m_hwnd);
}

LRESULT ControlWindow::handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE:
        create();
        return 0;
    case WM_COMMAND:
        onCommand(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case WM_HSCROLL:
        // For a trackbar lParam is the control's handle and the low word of wParam the request,
        // such as TB_ENDTRACK.
        if (reinterpret_cast<HWND>(lParam) == GetDlgItem(m_hwnd, IDC_BW_STRENGTH)) {
            onStrength(LOWORD(wParam));
        }
        return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom == IDC_BW_DEVICES && header->code == LVN_ITEMCHANGED) {
            updateDeviceButtons();
        }
        return 0;
    }
    case WM_TIMER:
        // A tick during a helper run is skipped, not queued; change() refreshes by itself
        // afterwards.
        if (wParam == kRefreshTimer && !m_busy && IsWindowVisible(m_hwnd)) {
            refresh();
        }
        return 0;
    case BW_CONTROL_SHOW:
        showWindow();
        return 0;
    case BW_CONTROL_TRAY:
        // The icon keeps the shell's default notification version, in which lParam carries the
        // mouse message.
        if (LOWORD(lParam) == WM_LBUTTONUP || LOWORD(lParam) == WM_LBUTTONDBLCLK) {
            showWindow();
        } else if (LOWORD(lParam) == WM_RBUTTONUP || LOWORD(lParam) == WM_CONTEXTMENU) {
            showTrayMenu();
        }
        return 0;
    case WM_CLOSE:
        // The tray icon keeps Brightwave at hand; without one, closing quits.
        if (m_tray) {
            ShowWindow(m_hwnd, SW_HIDE);
        } else {
            DestroyWindow(m_hwnd);
        }
        return 0;
    case WM_DESTROY: {
        // Releases what create() set up while m_hwnd is still valid; the object itself is deleted
        // later, at WM_NCDESTROY.
        KillTimer(m_hwnd, kRefreshTimer);
        if (m_tray) {
            NOTIFYICONDATAW icon{};
            icon.cbSize = sizeof icon;
            icon.hWnd = m_hwnd;
            icon.uID = 1;
            Shell_NotifyIconW(NIM_DELETE, &icon);
        }
        DeleteObject(m_font);
        DeleteObject(m_boldFont);
        for (int on = 0; on < 2; ++on) {
            DestroyIcon(m_icons[on]);
            DestroyIcon(m_bigIcons[on]);
        }
        PostQuitMessage(0);
        return 0;
    }
    case WM_CTLCOLORSTATIC:
        if (reinterpret_cast<HWND>(lParam) == GetDlgItem(m_hwnd, IDC_BW_NOTE)) {
            HDC dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, RGB(0x8a, 0x4b, 0x00));
            SetBkMode(dc, TRANSPARENT);
            // A system colour brush belongs to Windows and must not be deleted, so returning it on
            // each paint leaks nothing.
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(m_hwnd, msg, wParam, lParam);
}

}  // namespace

HWND createControlWindow(HINSTANCE instance, bool startHidden) {
    // Registers the trackbar and list view classes; create() needs them while CreateWindowExW
    // below is still running.
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_BAR_CLASSES | ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES;
    InitCommonControlsEx(&controls);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = ControlWindow::proc;
    cls.hInstance = instance;
    cls.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    cls.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    cls.lpszClassName = BW_CONTROL_CLASS;
    RegisterClassExW(&cls);
    // The 600 by 560 size is provisional: WM_CREATE is handled inside this call, and create() sets
    // the size scaled to the DPI before the window is first shown. A null result goes back to the
    // caller.
    HWND hwnd =
        CreateWindowExW(0, BW_CONTROL_CLASS, L"Brightwave " BW_VERSION_TEXT_W,
                        WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT,
                        CW_USEDEFAULT, 600, 560, nullptr, nullptr, instance, nullptr);
    if (hwnd != nullptr && !startHidden) {
        ShowWindow(hwnd, SW_SHOWNORMAL);
        UpdateWindow(hwnd);
    }
    return hwnd;
}

}  // namespace bwcontrol

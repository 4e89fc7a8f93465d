// The control window's names and control ids: the window itself and the
// tests that drive it with messages take them from here.
#pragma once

#define BW_CONTROL_CLASS L"BrightwaveControlWindow"
#define BW_CONTROL_MUTEX L"Local\\BrightwaveControlWindow"
#define BW_CONTROL_EXE_NAME "Brightwave.exe"

// Posted to a running window by a second start: show yourself.
#define BW_CONTROL_SHOW (WM_APP + 1)
// The tray icon's notifications.
#define BW_CONTROL_TRAY (WM_APP + 2)

#define IDC_BW_ENABLED 101
#define IDC_BW_NOISE_GUARD 102
#define IDC_BW_LIMITER 103
#define IDC_BW_STRENGTH 104
#define IDC_BW_STRENGTH_TEXT 105
#define IDC_BW_NOTE 106
#define IDC_BW_RESTART 107
#define IDC_BW_DEVICES 110
#define IDC_BW_ATTACH 111
#define IDC_BW_DETACH 112
#define IDC_BW_REFRESH 113
#define IDC_BW_MESSAGE 120
#define IDC_BW_LOG 121
#define IDC_BW_GUIDE 122
#define IDC_BW_SOUND_GROUP 130
#define IDC_BW_DEVICE_GROUP 131
#define IDC_BW_STRENGTH_LABEL 132

// Tray menu commands.
#define IDM_BW_OPEN 201
#define IDM_BW_TOGGLE 202
#define IDM_BW_QUIT 203

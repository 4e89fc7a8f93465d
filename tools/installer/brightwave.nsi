; BrightwaveSetup.exe: installs the effect for the system's width, registers
; it, lets the user choose the playback devices and takes everything off
; again on uninstall. Built by make-installer.sh, which passes:
;   /DPRODUCT_H=...  the identity header (names, version, keys)
;   /DWIN64_BIN=...  folder with the 64-bit UlmKORDEXAPODLL.dll and brightwave-config.exe
;   /DWIN32_BIN=...  folder with the 32-bit ones
;   /DREADME=...     README.md
;   /DOUTFILE=...    the installer to write
;
; The install folder (wherever /D= puts it) and the parameter folders get an
; access list that lets only administrators and SYSTEM change them. The
; uninstaller removes what the installer wrote and nothing else: the values
; it set, keys and folders it made (when empty), its files.
;
; Silent use (administrators):
;   BrightwaveSetup.exe /S [/DEVICES=all-active|none|{GUID},{GUID}...] [/RESTARTAUDIO] [/D=folder]
;   uninstall.exe /S
; Without /DEVICES the active devices are chosen, as the device page does.
; Exit codes: 0 done; 1 cancelled; 2 failed; 3 installed, but not every
; device asked for could be attached.
Unicode true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include StrFunc.nsh
!include nsDialogs.nsh
${StrStr}
${StrRep}
${UnStrRep}

; Everything with a name or number comes from the identity header.
!searchparse /file "${PRODUCT_H}" '#define BW_VERSION_TEXT "' VERSION '"'
!searchparse /file "${PRODUCT_H}" '#define BW_PRODUCT_NAME "' PRODUCT_NAME '"'
!searchparse /file "${PRODUCT_H}" '#define BW_COMPANY_NAME "' COMPANY '"'
!searchparse /file "${PRODUCT_H}" '#define BW_MODULE_FILE_NAME "' DLL '"'
!searchparse /file "${PRODUCT_H}" '#define BW_CONFIG_TOOL_FILE_NAME "' CONFIG '"'
!searchparse /file "${PRODUCT_H}" '#define BW_SETTINGS_KEY L"' SETTINGS_KEY_C '"'
!searchparse /file "${PRODUCT_H}" '#define BW_SETTINGS_PARENT_KEY L"' PARENT_KEY_C '"'
!searchparse /file "${PRODUCT_H}" '#define BW_SETTINGS_ROOT_KEY L"' ROOT_KEY_C '"'
!searchparse /file "${PRODUCT_H}" '#define BW_UNINSTALL_KEY L"' UNINSTALL_KEY_C '"'
!searchparse /file "${PRODUCT_H}" '#define BW_SWITCH_VALUE L"' SWITCH_VALUE '"'
!searchparse /file "${PRODUCT_H}" '#define BW_LIMITER_VALUE L"' LIMITER_VALUE '"'
!searchparse /file "${PRODUCT_H}" '#define BW_NOISE_GUARD_VALUE L"' NOISE_GUARD_VALUE '"'
!searchparse /file "${PRODUCT_H}" '#define BW_PARAMETER_FOLDER L"' PARAMETER_FOLDER_C '"'
!searchparse /file "${PRODUCT_H}" '#define BW_PARAMETER_FOLDER_PARENT L"' PARAMETER_PARENT_C '"'
; The header spells a backslash as C does.
!searchreplace SETTINGS_KEY "${SETTINGS_KEY_C}" "\\" "\"
!searchreplace PARENT_KEY "${PARENT_KEY_C}" "\\" "\"
!searchreplace ROOT_KEY "${ROOT_KEY_C}" "\\" "\"
!searchreplace UNINSTALL_KEY "${UNINSTALL_KEY_C}" "\\" "\"
!searchreplace PARAMETER_FOLDER "${PARAMETER_FOLDER_C}" "\\" "\"
!searchreplace PARAMETER_PARENT "${PARAMETER_PARENT_C}" "\\" "\"
!define APO_ROOT "SOFTWARE\Classes\AudioEngine\AudioProcessingObjects"

Name "${PRODUCT_NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\Brightwave"
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey "CompanyName" "${COMPANY}"
VIAddVersionKey "FileDescription" "${PRODUCT_NAME} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright (C) 2026 ${COMPANY}"

Var Devices        ; what to attach: "@active" (the active ones), "" (none) or GUIDs separated by blanks
Var DeviceList     ; from ReadDevices: "guid|state|label;" per device
Var ListFailure    ; from ReadDevices: "" or the exit code of a list that failed
Var RestartAudio   ; 1 to restart the audio service at the end
Var DeviceRows     ; device page: "hwnd|guid;" per check box
Var RestartBox

Page directory
Page custom devicePage devicePageLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ${If} ${RunningX64}
    ; The 64-bit program folder, unless /D= chose another.
    ${If} $INSTDIR == "$PROGRAMFILES\Brightwave"
      StrCpy $INSTDIR "$PROGRAMFILES64\Brightwave"
    ${EndIf}
    SetRegView 64
  ${EndIf}
  StrCpy $Devices "@active"
  StrCpy $RestartAudio 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/DEVICES=" $R1
  ${IfNot} ${Errors}
    ${If} $R1 == "none"
      StrCpy $Devices ""
    ${ElseIf} $R1 != "all-active"
      ${StrRep} $Devices $R1 "," " "
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/RESTARTAUDIO" $R1
  ${IfNot} ${Errors}
    StrCpy $RestartAudio 1
  ${EndIf}
FunctionEnd

; Every playback device from `brightwave-config list --json` (one device per
; line) into $DeviceList. $0: the tool to run.
Function ReadDevices
  StrCpy $DeviceList ""
  StrCpy $ListFailure ""
  ExecWait '"$SYSDIR\cmd.exe" /c ""$0" list --json > "$PLUGINSDIR\devices.json""' $1
  ${If} $1 != 0
    ; Once more: a console program can fail to start on a busy machine, and
    ; an unread list must not pass for a machine without devices.
    ExecWait '"$SYSDIR\cmd.exe" /c ""$0" list --json > "$PLUGINSDIR\devices.json""' $1
  ${EndIf}
  ${If} $1 != 0
    StrCpy $ListFailure $1
    Return
  ${EndIf}
  ClearErrors
  FileOpen $R0 "$PLUGINSDIR\devices.json" r
  ${If} ${Errors}
    StrCpy $ListFailure "no output"
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $R0 $R1
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    StrCpy $R2 $R1 7
    ${If} $R2 != '{"id":"'
      ${Continue}
    ${EndIf}
    StrCpy $R2 $R1 38 7 ; the GUID
    ${WordFind} $R1 '"name":"' "+1}" $R3
    ${WordFind} $R3 '"' "+1{" $R3
    ${WordFind} $R1 '"state":"' "+1}" $R4
    ${WordFind} $R4 '"' "+1{" $R4
    ${StrStr} $R5 $R1 '"passThrough":null'
    StrCpy $R6 "$R3 ($R4)"
    ${If} $R5 == ""
      StrCpy $R6 "$R6 - passes audio through at its format"
    ${EndIf}
    StrCpy $DeviceList "$DeviceList$R2|$R4|$R6;"
  ${Loop}
  FileClose $R0
FunctionEnd

; The GUIDs of the active devices of $DeviceList into $Devices.
Function ActiveDevices
  StrCpy $Devices ""
  StrCpy $R0 1
  ${Do}
    ClearErrors
    ${WordFind} $DeviceList ";" "E+$R0" $R1
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${WordFind} $R1 "|" "+1" $R2
    ${WordFind} $R1 "|" "+2" $R3
    ${If} $R3 == "active"
      StrCpy $Devices "$Devices $R2"
    ${EndIf}
    IntOp $R0 $R0 + 1
  ${Loop}
FunctionEnd

; The device page: the devices of ReadDevices, the active ones ticked.
Function devicePage
  InitPluginsDir
  ${If} ${RunningX64}
    File "/oname=$PLUGINSDIR\${CONFIG}" "${WIN64_BIN}\${CONFIG}"
  ${Else}
    File "/oname=$PLUGINSDIR\${CONFIG}" "${WIN32_BIN}\${CONFIG}"
  ${EndIf}
  StrCpy $0 "$PLUGINSDIR\${CONFIG}"
  Call ReadDevices

  nsDialogs::Create 1018
  Pop $R9
  ${NSD_CreateLabel} 0 0 100% 20u "Attach Brightwave to these playback devices. It processes stereo at 44100 and 48000 Hz and passes other formats through unchanged. The system's audio enhancements must be on for the device."
  Pop $R8
  StrCpy $DeviceRows ""
  StrCpy $R7 24 ; y in dialog units
  ${If} $DeviceList == ""
    ${NSD_CreateLabel} 0 24u 100% 12u "No playback devices were found; attach later with brightwave-config."
    Pop $R8
  ${EndIf}
  StrCpy $R0 1
  ${Do}
    ClearErrors
    ${WordFind} $DeviceList ";" "E+$R0" $R1
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${If} $R7 > 110
      ${NSD_CreateLabel} 0 $R7u 100% 10u "More devices: attach them with brightwave-config."
      Pop $R8
      ${Break}
    ${EndIf}
    ${WordFind} $R1 "|" "+1" $R2
    ${WordFind} $R1 "|" "+2" $R3
    ${WordFind} $R1 "|" "+3" $R4
    ${NSD_CreateCheckbox} 0 $R7u 100% 10u "$R4"
    Pop $R5
    ${If} $R3 == "active"
      ${NSD_Check} $R5
    ${EndIf}
    StrCpy $DeviceRows "$DeviceRows$R5|$R2;"
    IntOp $R7 $R7 + 12
    IntOp $R0 $R0 + 1
  ${Loop}
  ${NSD_CreateCheckbox} 0 125u 100% 10u "Restart the audio service now (sound stops for a moment)"
  Pop $RestartBox
  ${NSD_Check} $RestartBox
  nsDialogs::Show
FunctionEnd

Function devicePageLeave
  StrCpy $Devices ""
  StrCpy $R0 1
  ${Do}
    ClearErrors
    ${WordFind} $DeviceRows ";" "E+$R0" $R1
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${WordFind} $R1 "|" "+1" $R2
    ${WordFind} $R1 "|" "+2" $R3
    ${NSD_GetState} $R2 $R4
    ${If} $R4 == ${BST_CHECKED}
      StrCpy $Devices "$Devices $R3"
    ${EndIf}
    IntOp $R0 $R0 + 1
  ${Loop}
  ${NSD_GetState} $RestartBox $R4
  ${If} $R4 == ${BST_CHECKED}
    StrCpy $RestartAudio 1
  ${Else}
    StrCpy $RestartAudio 0
  ${EndIf}
FunctionEnd

; regsvr32 of the DLL's width: the 64-bit one lives in the real system
; folder, which a 32-bit installer sees only with the redirection off.
!macro RegisterServer FLAGS WIDTH FILE
  ${If} ${WIDTH} == 64
    ${DisableX64FSRedirection}
  ${EndIf}
  ExecWait '"$SYSDIR\regsvr32.exe" /s ${FLAGS} "${FILE}"' $0
  ${If} ${WIDTH} == 64
    ${EnableX64FSRedirection}
  ${EndIf}
!macroend

; Whether a registry key exists: 1 or 0 into VAR.
!macro KeyExists KEY VAR
  ClearErrors
  EnumRegKey $R9 HKLM "${KEY}" 0
  ${If} ${Errors}
    StrCpy ${VAR} 0
  ${Else}
    StrCpy ${VAR} 1
  ${EndIf}
!macroend

; What this installer makes, noted in its own uninstall entry so that the
; uninstaller removes that and nothing else: the settings key and its
; parents, per registry view ("" the system's own view, "32" the 32-bit one
; on 64-bit Windows), when they did not exist before, and the parameter
; folders. An install over an earlier one keeps the earlier notes. The
; uninstall entry lives in the system's own view, the current one here.
!macro NoteKeyMade KEY NAME
  !insertmacro KeyExists "${KEY}" $R7
  IntOp $R7 1 - $R7
  StrCpy $R3 "$R3${NAME}=$R7;"
!macroend

Function NoteKeysMade
  ClearErrors
  ReadRegDWORD $R8 HKLM "${UNINSTALL_KEY}" "MadeSettingsKey"
  ${IfNot} ${Errors}
    Return
  ${EndIf}
  StrCpy $R3 ""
  !insertmacro NoteKeyMade "${SETTINGS_KEY}" "MadeSettingsKey"
  !insertmacro NoteKeyMade "${PARENT_KEY}" "MadeParentKey"
  !insertmacro NoteKeyMade "${ROOT_KEY}" "MadeRootKey"
  ${If} ${RunningX64}
    SetRegView 32
    !insertmacro NoteKeyMade "${SETTINGS_KEY}" "MadeSettingsKey32"
    !insertmacro NoteKeyMade "${PARENT_KEY}" "MadeParentKey32"
    !insertmacro NoteKeyMade "${ROOT_KEY}" "MadeRootKey32"
    SetRegView 64
  ${EndIf}
  ; $R3 is "name=0|1;" per key.
  StrCpy $R0 1
  ${Do}
    ClearErrors
    ${WordFind} $R3 ";" "E+$R0" $R1
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${WordFind} $R1 "=" "+1" $R2
    ${WordFind} $R1 "=" "+2" $R4
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" $R2 $R4
    IntOp $R0 $R0 + 1
  ${Loop}
FunctionEnd

!macro NoteFolderMade FOLDER NAME
  ClearErrors
  ReadRegDWORD $R8 HKLM "${UNINSTALL_KEY}" "${NAME}"
  ${If} ${Errors}
    ${If} ${FileExists} "${FOLDER}\*.*"
      WriteRegDWORD HKLM "${UNINSTALL_KEY}" "${NAME}" 0
    ${Else}
      WriteRegDWORD HKLM "${UNINSTALL_KEY}" "${NAME}" 1
    ${EndIf}
  ${EndIf}
!macroend

; Runs `brightwave-config protect-folder` from the plug-ins folder (before
; anything is installed), aborting when a folder cannot be protected.
!macro ProtectFolders FOLDERS
  nsExec::ExecToLog '"$PLUGINSDIR\${CONFIG}" protect-folder ${FOLDERS}'
  Pop $0
  ${If} $0 != 0
    Abort "A folder could not be made one that only administrators change (brightwave-config exit code $0); see the details."
  ${EndIf}
!macroend

Section "Brightwave"
  ; Before anything is written: what exists already stays at uninstall.
  Call NoteKeysMade
  !insertmacro NoteFolderMade "${PARAMETER_PARENT}" "MadeParameterParent"
  !insertmacro NoteFolderMade "${PARAMETER_FOLDER}" "MadeParameterFolder"

  ; The install folder and the parameter folders may be changed by
  ; administrators and SYSTEM only, whatever folder /D= chose: the audio
  ; service loads the DLL from here, the uninstaller runs the tool
  ; elevated, and every stream reads its ceilings from the parameter file.
  InitPluginsDir
  ${If} ${RunningX64}
    File "/oname=$PLUGINSDIR\${CONFIG}" "${WIN64_BIN}\${CONFIG}"
  ${Else}
    File "/oname=$PLUGINSDIR\${CONFIG}" "${WIN32_BIN}\${CONFIG}"
  ${EndIf}
  CreateDirectory "$INSTDIR"
  !insertmacro ProtectFolders '"$INSTDIR"'
  !insertmacro ProtectFolders '"${PARAMETER_PARENT}" "${PARAMETER_FOLDER}"'

  SetOutPath "$INSTDIR"
  ${If} ${RunningX64}
    File "${WIN64_BIN}\${DLL}"
    File "${WIN64_BIN}\${CONFIG}"
    SetOutPath "$INSTDIR\x86"
    File "${WIN32_BIN}\${DLL}"
    SetOutPath "$INSTDIR"
  ${Else}
    File "${WIN32_BIN}\${DLL}"
    File "${WIN32_BIN}\${CONFIG}"
  ${EndIf}
  File "/oname=README.md" "${README}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ${If} ${RunningX64}
    !insertmacro RegisterServer "" 64 "$INSTDIR\${DLL}"
    ${If} $0 != 0
      Abort "Registering the 64-bit DLL failed (regsvr32 exit code $0)."
    ${EndIf}
    !insertmacro RegisterServer "" 32 "$INSTDIR\x86\${DLL}"
  ${Else}
    !insertmacro RegisterServer "" 32 "$INSTDIR\${DLL}"
  ${EndIf}
  ${If} $0 != 0
    Abort "Registering the 32-bit DLL failed (regsvr32 exit code $0)."
  ${EndIf}

  nsExec::ExecToLog '"$INSTDIR\${CONFIG}" on'
  Pop $0
  nsExec::ExecToLog '"$INSTDIR\${CONFIG}" limiter on'
  Pop $0
  nsExec::ExecToLog '"$INSTDIR\${CONFIG}" noiseguard on'
  Pop $0
  ; Silent mode without a device list: the active devices, read the same way
  ; as the device page reads them.
  ${If} $Devices == "@active"
    InitPluginsDir
    StrCpy $0 "$INSTDIR\${CONFIG}"
    Call ReadDevices
    Call ActiveDevices
    ${If} $ListFailure != ""
      DetailPrint "The playback devices could not be read (brightwave-config list: $ListFailure); attach them with brightwave-config."
      ; Installed, but without the devices asked for.
      SetErrorLevel 3
    ${ElseIf} $Devices == ""
      DetailPrint "No active playback device to attach Brightwave to."
    ${EndIf}
  ${EndIf}
  ${If} $Devices != ""
    nsExec::ExecToLog '"$INSTDIR\${CONFIG}" attach $Devices'
    Pop $0
    ${If} $0 != 0
      DetailPrint "Not every device could be attached (brightwave-config exit code $0); see above."
      ; Installed, but fewer devices than asked: its own exit code (1 and 2
      ; are the installer's cancelled and failed).
      SetErrorLevel 3
    ${EndIf}
  ${EndIf}
  ${If} $RestartAudio == 1
    nsExec::ExecToLog '"$INSTDIR\${CONFIG}" restart-audio'
    Pop $0
    ${If} $0 != 0
      DetailPrint "Restart the audio service or Windows for the change to take effect."
    ${EndIf}
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

;--- The Brightwave window, its Start-menu and logon entries, the install
;--- folder on the PATH and the tuned parameter file's folder. Kept in a
;--- section of its own (and its own part of the uninstaller).
!define ENV_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
Section "Brightwave window"
  SetOutPath "$INSTDIR"
  ${If} ${RunningX64}
    File "${WIN64_BIN}\Brightwave.exe"
  ${Else}
    File "${WIN32_BIN}\Brightwave.exe"
  ${EndIf}
  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\Brightwave.lnk" "$INSTDIR\Brightwave.exe"
  ; The parameter file's folder, remembered when we made it.
  ${IfNot} ${FileExists} "$APPDATA\Ulmaren\APO\*.*"
    CreateDirectory "$APPDATA\Ulmaren\APO"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "CreatedParameterFolder" 1
  ${EndIf}
  SetShellVarContext current
  ; At logon, for the user who installed it, in the notification area.
  WriteRegStr HKCU "${RUN_KEY}" "Brightwave" '"$INSTDIR\Brightwave.exe" --tray'
  ReadRegStr $R0 HKLM "${ENV_KEY}" "Path"
  ${StrStr} $R1 ";$R0;" ";$INSTDIR;"
  ${If} $R1 == ""
    ${If} $R0 == ""
      WriteRegExpandStr HKLM "${ENV_KEY}" "Path" "$INSTDIR"
    ${Else}
      WriteRegExpandStr HKLM "${ENV_KEY}" "Path" "$R0;$INSTDIR"
    ${EndIf}
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ${EndIf}
SectionEnd

Section "un.Brightwave window"
  Delete "$INSTDIR\Brightwave.exe"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Brightwave.lnk"
  ReadRegDWORD $R0 HKLM "${UNINSTALL_KEY}" "CreatedParameterFolder"
  ${If} $R0 == 1
    RMDir "$APPDATA\Ulmaren\APO"
    RMDir "$APPDATA\Ulmaren"
  ${EndIf}
  SetShellVarContext current
  DeleteRegValue HKCU "${RUN_KEY}" "Brightwave"
  ReadRegStr $R0 HKLM "${ENV_KEY}" "Path"
  ${UnStrRep} $R1 ";$R0;" ";$INSTDIR;" ";"
  StrCpy $R1 $R1 "" 1
  StrCpy $R1 $R1 -1
  ${If} $R1 != $R0
    WriteRegExpandStr HKLM "${ENV_KEY}" "Path" "$R1"
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ${EndIf}
SectionEnd

Function un.onInit
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
FunctionEnd

; What the installer wrote into the settings key of one view: the values
; it set, and the keys it made, each only when empty. $R6 $R5 $R4: whether
; it made the settings key, its parent and the root (read by ReadKeysMade).
!macro RemoveSettings
  DeleteRegValue HKLM "${SETTINGS_KEY}" "${SWITCH_VALUE}"
  DeleteRegValue HKLM "${SETTINGS_KEY}" "${LIMITER_VALUE}"
  DeleteRegValue HKLM "${SETTINGS_KEY}" "${NOISE_GUARD_VALUE}"
  ${If} $R6 == 1
    DeleteRegKey /ifempty HKLM "${SETTINGS_KEY}"
  ${EndIf}
  ${If} $R5 == 1
    DeleteRegKey /ifempty HKLM "${PARENT_KEY}"
  ${EndIf}
  ${If} $R4 == 1
    DeleteRegKey /ifempty HKLM "${ROOT_KEY}"
  ${EndIf}
  ; The engine's APO root stays on every real system (the system's own
  ; effects live there); it goes only where registration created it.
  DeleteRegKey /ifempty HKLM "${APO_ROOT}"
  DeleteRegKey /ifempty HKLM "SOFTWARE\Classes\AudioEngine"
!macroend

; The notes of NoteKeysMade for SUFFIX into $R6 $R5 $R4 (0 when absent: an
; entry without notes made nothing that may go).
!macro ReadKeysMade SUFFIX
  ReadRegDWORD $R6 HKLM "${UNINSTALL_KEY}" "MadeSettingsKey${SUFFIX}"
  ReadRegDWORD $R5 HKLM "${UNINSTALL_KEY}" "MadeParentKey${SUFFIX}"
  ReadRegDWORD $R4 HKLM "${UNINSTALL_KEY}" "MadeRootKey${SUFFIX}"
!macroend

Section "Uninstall"
  ; The devices first, while the tool and the records are there: every
  ; driver's own values go back.
  nsExec::ExecToLog '"$INSTDIR\${CONFIG}" detach --all'
  Pop $1
  ${If} ${RunningX64}
    !insertmacro RegisterServer "/u" 64 "$INSTDIR\${DLL}"
    !insertmacro RegisterServer "/u" 32 "$INSTDIR\x86\${DLL}"
  ${Else}
    !insertmacro RegisterServer "/u" 32 "$INSTDIR\${DLL}"
  ${EndIf}
  ${If} $1 == 0
    !insertmacro ReadKeysMade ""
    !insertmacro RemoveSettings
    ${If} ${RunningX64}
      !insertmacro ReadKeysMade "32"
      SetRegView 32
      !insertmacro RemoveSettings
      SetRegView 64
    ${EndIf}
  ${Else}
    ; The records still hold device values that could not be put back.
    DetailPrint "Some devices could not be detached; HKLM\${SETTINGS_KEY} keeps their saved values."
    SetErrorLevel 1
  ${EndIf}
  Delete "$INSTDIR\${DLL}"
  Delete "$INSTDIR\x86\${DLL}"
  RMDir "$INSTDIR\x86"
  Delete "$INSTDIR\${CONFIG}"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The parameter folders only when this installer made them and they are
  ; empty (a tuning file stays).
  ReadRegDWORD $R0 HKLM "${UNINSTALL_KEY}" "MadeParameterFolder"
  ReadRegDWORD $R1 HKLM "${UNINSTALL_KEY}" "MadeParameterParent"
  ${If} $R0 == 1
    RMDir "${PARAMETER_FOLDER}"
  ${EndIf}
  ${If} $R1 == 1
    RMDir "${PARAMETER_PARENT}"
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

@echo off
rem Attaches the Brightwave effect to one playback device, or detaches it.
rem
rem   attach-brightwave.cmd ENDPOINT [stream^|mode^|endpoint^|legacy^|all] [/detach]
rem
rem ENDPOINT is the device's endpoint GUID in braces, the name of its subkey under
rem HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render
rem (Sound settings > device properties show it, or list that key).
rem The slot says where the engine runs the effect: "stream" (property 5, the
rem default), "mode" (6), "endpoint" (7), "legacy" for older systems (1 pre-mix
rem and 2 post-mix), or "all" of 5, 6 and 7. Run it from an elevated prompt and
rem restart the audio service (net stop audiosrv ^& net start audiosrv).
rem It also switches processing on ("BrightwaveEnabled" = 1) in both registry
rem views, so that a 32-bit and a 64-bit engine host both see it.
setlocal
set CLSID={B4BBA540-84DE-4F96-9000-05D9ADB4D67A}
set FXKEY={D04E05A6-594B-4FB6-A80D-01AF5EED7D1D}
set ENDPOINT=%~1
set SLOT=%~2
if "%SLOT%"=="" set SLOT=stream
if /i "%SLOT%"=="/detach" (set SLOT=stream& set DETACH=1)
if /i "%~3"=="/detach" set DETACH=1
if "%ENDPOINT%"=="" goto usage

set FX=HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render\%ENDPOINT%\FxProperties
set PIDS=
if /i "%SLOT%"=="stream" set PIDS=5
if /i "%SLOT%"=="mode" set PIDS=6
if /i "%SLOT%"=="endpoint" set PIDS=7
if /i "%SLOT%"=="legacy" set PIDS=1 2
if /i "%SLOT%"=="all" set PIDS=5 6 7
if "%PIDS%"=="" goto usage

for %%P in (%PIDS%) do call :apply %%P
if errorlevel 1 exit /b 1
if defined DETACH (
  echo Brightwave detached from %ENDPOINT% ^(%SLOT%^).
  exit /b 0
)
reg add "HKLM\SOFTWARE\Ulmaren\Sonavire\Brightwave" /v BrightwaveEnabled /t REG_DWORD /d 1 /f /reg:64 >nul 2>&1
reg add "HKLM\SOFTWARE\Ulmaren\Sonavire\Brightwave" /v BrightwaveEnabled /t REG_DWORD /d 1 /f /reg:32 >nul 2>&1
echo Brightwave attached to %ENDPOINT% ^(%SLOT%^).
exit /b 0

:apply
if defined DETACH (
  reg delete "%FX%" /v "%FXKEY%,%1" /f >nul 2>&1
  exit /b 0
)
reg add "%FX%" /v "%FXKEY%,%1" /t REG_SZ /d "%CLSID%" /f >nul
if errorlevel 1 (
  echo Could not write %FX% ^(run from an elevated prompt^). 1>&2
  exit /b 1
)
exit /b 0

:usage
echo usage: attach-brightwave.cmd {ENDPOINT-GUID} [stream^|mode^|endpoint^|legacy^|all] [/detach] 1>&2
exit /b 2

@echo off
rem Registers the server in a fresh prefix the way a user does it by hand
rem (regsvr32 on the DLL, without /s), checks that the engine can find the
rem class, and unregisters it again.
rem   regsvr32_fresh_prefix.cmd DLL VIEW
rem VIEW is /reg:32 or /reg:64, the registry view of the DLL's width: the
rem reg.exe that cmd finds need not have the DLL's width.
set CLASS={B4BBA540-84DE-4F96-9000-05D9ADB4D67A}
regsvr32 %1
if errorlevel 1 exit /b 1
reg query "HKCR\CLSID\%CLASS%\InprocServer32" /v ThreadingModel %2
if errorlevel 1 exit /b 2
reg query "HKCR\AudioEngine\AudioProcessingObjects\%CLASS%" /v FriendlyName %2
if errorlevel 1 exit /b 3
reg query "HKCR\AppID\UlmKORDEXAPODLL.DLL" /v AppID %2
if errorlevel 1 exit /b 4
regsvr32 /u %1
if errorlevel 1 exit /b 5
reg query "HKCR\CLSID\%CLASS%" %2 >nul 2>&1
if not errorlevel 1 exit /b 6
reg query "HKCR\AudioEngine\AudioProcessingObjects\%CLASS%" %2 >nul 2>&1
if not errorlevel 1 exit /b 7
echo registered, found and unregistered in a fresh prefix
exit /b 0

; The per-user installer of Zerva Runner (no administrator rights): the three programs into
; %LOCALAPPDATA%\Programs\Zerva Runner, a Start-menu shortcut, start at sign-in (HKCU Run value,
; on by default: the runner must run to trade), an entry among the user's installed programs.
; The user's %APPDATA%\ZervaRunner (keys, logs) is never touched by an install or an upgrade.
;
;   makensis -DVERSION=0.1.0 -DSTAGE=<folder with the programs> -DOUTFILE=<setup.exe>
;            [-DSIGN_COMMAND="<command> %1"]   (signs the installer and the uninstaller)
;
; Silent use: setup.exe /S; uninstall.exe /S keeps the user's data, /S /REMOVEDATA removes it.

; A 64-bit installer for 64-bit programs (and wine64 runs it without a 32-bit wine).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION must be defined"
!endif
!ifndef STAGE
  !error "STAGE must be defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE must be defined"
!endif

!define PRODUCT "Zerva Runner"
!define APP_EXE "zerva-runner.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZervaRunner"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Zerva Runner"

!ifdef SIGN_COMMAND
  !finalize '${SIGN_COMMAND}'
  !uninstfinalize '${SIGN_COMMAND}'
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Zerva"
VIAddVersionKey "LegalCopyright" "Zerva"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"

!define MUI_ICON "${STAGE}\assets\ZervaRunner.ico"
!define MUI_UNICON "${STAGE}\assets\ZervaRunner.ico"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Asks a running copy to stop its service as at a log-off, then ends whatever of the three
; programs still runs, so their files can be replaced or removed.
!macro STOP_RUNNING un
Function ${un}StopRunning
  FindWindow $0 "ZervaRunnerTray"
  ${If} $0 != 0
    DetailPrint "Stopping the running ${PRODUCT}"
    SendMessage $0 ${WM_ENDSESSION} 1 0 /TIMEOUT=10000
  ${EndIf}
  nsExec::Exec 'taskkill /F /IM zerva-runner.exe'
  Pop $0
  nsExec::Exec 'taskkill /F /IM zerva-runner-service.exe'
  Pop $0
  nsExec::Exec 'taskkill /F /IM zerva-command-bridge.exe'
  Pop $0
  Sleep 500
FunctionEnd
!macroend
!insertmacro STOP_RUNNING ""
!insertmacro STOP_RUNNING "un."

Section "${PRODUCT} (required)" SecProgram
  SectionIn RO
  SetShellVarContext current
  Call StopRunning
  SetOutPath "$INSTDIR"
  File "${STAGE}\zerva-runner.exe"
  File "${STAGE}\zerva-runner-service.exe"
  File "${STAGE}\zerva-command-bridge.exe"
  File "${STAGE}\README.txt"
  SetOutPath "$INSTDIR\assets"
  File "${STAGE}\assets\ZervaRunner.ico"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Zerva"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; An upgrade that turns start at sign-in off must not leave the old value behind.
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
SectionEnd

Section "Start ${PRODUCT} when I sign in" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${APP_EXE}"'
SectionEnd

Section "un.${PRODUCT}" UnSecProgram
  SectionIn RO
  SetShellVarContext current
  Call un.StopRunning
  Delete "$INSTDIR\zerva-runner.exe"
  Delete "$INSTDIR\zerva-runner-service.exe"
  Delete "$INSTDIR\zerva-command-bridge.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\assets\ZervaRunner.ico"
  RMDir "$INSTDIR\assets"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Off unless ticked: the keys and logs outlive the program.
Section /o "un.Also remove my settings, keys and logs (%APPDATA%\ZervaRunner)" UnSecData
  SetShellVarContext current
  RMDir /r "$APPDATA\ZervaRunner"
  Delete "$PROFILE\.zerva_runner_id"
SectionEnd

; /REMOVEDATA ticks the box, for a silent uninstall that should leave nothing behind.
Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecData}
  ${EndIf}
FunctionEnd

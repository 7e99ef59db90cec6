; The Windows installer of Тилара: both programs into Program Files, a Start-menu entry for the
; window, the folder prepared by `tilara-server init` on the first install, and an uninstaller.
; The programs keep their data beside themselves, so the installation folder is the data folder:
; an upgrade replaces only the programs (init adds what is missing and overwrites nothing), and
; the uninstaller removes the data only when asked.
; makensis -DBUILD_DIR=<windows build folder> -DOUT_FILE=<installer.exe> tilara.nsi
; A 64-bit installer for the 64-bit programs (and for a wine without its 32-bit half).
Target amd64-unicode
!include "LogicLib.nsh"

!ifndef BUILD_DIR
  !error "BUILD_DIR: the windows build folder with tilara.exe and tilara-server.exe"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "${BUILD_DIR}/tilara-setup.exe"
!endif

!define PRODUCT "Тилара"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tilara"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
SetCompressor /SOLID lzma

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
FunctionEnd

Section "Тилара"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BUILD_DIR}/tilara.exe"
  File "${BUILD_DIR}/tilara-server.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The first install prepares the folder; init shows the demonstration users' passwords once,
  ; here in the installer's details.
  ${IfNot} ${FileExists} "$INSTDIR\config\webserver.json"
    DetailPrint "tilara-server init"
    nsExec::ExecToLog '"$INSTDIR\tilara-server.exe" init'
    Pop $0
    ${If} $0 != 0
      MessageBox MB_OK|MB_ICONEXCLAMATION "tilara-server init завершился с кодом $0." /SD IDOK
    ${EndIf}
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\tilara.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tilara.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  ; A service of this folder's server would go on running a program that is gone; a service of
  ; another folder's server is not this uninstaller's to remove.
  ReadRegStr $0 HKLM "System\CurrentControlSet\Services\Tilara" "ImagePath"
  ${If} $0 == '"$INSTDIR\tilara-server.exe" service run'
    nsExec::ExecToLog '"$INSTDIR\tilara-server.exe" service remove'
    Pop $0
  ${EndIf}
  Delete "$INSTDIR\tilara.exe"
  Delete "$INSTDIR\tilara-server.exe"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The data stay unless asked for (a silent uninstall keeps them).
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Удалить и данные Тилары (настройки, учётные записи, сообщения, сертификаты) в $INSTDIR?" \
      /SD IDNO IDNO keep
    RMDir /r "$INSTDIR\config"
    RMDir /r "$INSTDIR\database"
    RMDir /r "$INSTDIR\web"
    Delete "$INSTDIR\server.crt"
    Delete "$INSTDIR\server.key"
    Delete "$INSTDIR\ca.crt"
    Delete "$INSTDIR\debug.txt"
  keep:
  RMDir "$INSTDIR"
SectionEnd

; Plovarin's installer. It packs what `cmake --install` and windeployqt put in one folder:
;
;   makensis /DPLOVARIN_VERSION=0.1.0 /DPLOVARIN_PAYLOAD=<install folder>\bin
;            /DPLOVARIN_OUTFILE=<installer.exe> packaging\windows\plovarin.nsi
;
; It installs for all users under Program Files, adds the Start menu entry, and opens TCP port
; 5000 to Plovarin in Windows' firewall on private networks only (the phone reaches the PC on
; the home network; a public network stays closed). The uninstaller removes that rule again.

Unicode true
; The program is 64-bit only, so is its installer wherever this NSIS has the 64-bit stubs (the
; Debian package has them; the Windows download has the 32-bit ones alone, which run there as
; well). A 64-bit Wine without its 32-bit half runs only the former.
!if /FileExists "${NSISDIR}\Stubs\lzma_solid-amd64-unicode"
  Target amd64-unicode
!endif
SetCompressor /SOLID lzma

!ifndef PLOVARIN_VERSION
  !error "PLOVARIN_VERSION is missing (e.g. /DPLOVARIN_VERSION=0.1.0)"
!endif
!ifndef PLOVARIN_PAYLOAD
  !error "PLOVARIN_PAYLOAD is missing: the folder holding plovarin.exe after cmake --install and windeployqt"
!endif
!ifndef PLOVARIN_OUTFILE
  !define PLOVARIN_OUTFILE "Plovarin-${PLOVARIN_VERSION}-setup.exe"
!endif

!define PRODUCT "Plovarin"
!define EXE "plovarin.exe"
!define PORT 5000
!define FIREWALL_RULE "Plovarin (TCP ${PORT})"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Plovarin"

!include "MUI2.nsh"
!include "x64.nsh"
!include "LogicLib.nsh"

Name "${PRODUCT}"
OutFile "${PLOVARIN_OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
; The firewall rule and Program Files need an administrator.
RequestExecutionLevel admin
ManifestSupportedOS all

VIProductVersion "${PLOVARIN_VERSION}.0"
VIAddVersionKey /LANG=1036 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1036 "FileDescription" "Installation de ${PRODUCT}"
VIAddVersionKey /LANG=1036 "FileVersion" "${PLOVARIN_VERSION}"
VIAddVersionKey /LANG=1036 "ProductVersion" "${PLOVARIN_VERSION}"
VIAddVersionKey /LANG=1036 "LegalCopyright" "Les auteurs de Plovarin"

!define MUI_ICON "${__FILEDIR__}/plovarin.ico"
!define MUI_UNICON "${__FILEDIR__}/plovarin.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "French"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "Plovarin demande une version 64 bits de Windows."
    Abort
  ${EndIf}
  SetRegView 64
  ; Installed for all users: the Start menu entry too, not the installing administrator's alone.
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Plovarin" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File /r "${PLOVARIN_PAYLOAD}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}"

  ; Port 5000 for Plovarin, on private networks only. A rule left by an earlier install goes
  ; first, so there is never more than one.
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow protocol=TCP localport=${PORT} profile=private program="$INSTDIR\${EXE}" enable=yes'
  Pop $0
  ${If} $0 != 0
    DetailPrint "La règle du pare-feu n'a pas pu être ajoutée ($0) : autorisez Plovarin à la première demande de Windows."
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${PLOVARIN_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; The program's own files only: the user's photo folders live elsewhere and stay.
  RMDir /r "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

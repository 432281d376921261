; Plovarin's installer. It packs what `cmake --install` and windeployqt put in one folder:
;
;   makensis /DPLOVARIN_VERSION=0.1.0 /DPLOVARIN_PAYLOAD=<install folder>\bin
;            /DPLOVARIN_OUTFILE=<installer.exe> packaging\windows\plovarin.nsi
;
; It installs for all users under Program Files, adds the Start menu entry, and opens TCP ports
; 5000 to 5009 to Plovarin in Windows' firewall on private networks only (the phone reaches the
; PC on the home network; a public network stays closed): 5000 is the program's first choice,
; and it takes the next free one of the others when another program holds it. The uninstaller
; removes that rule again.
;
; The payload must hold licences\LISEZMOI.txt, the notice of the libraries shipped with their
; licence texts beside it (scripts/package-windows gathers them): it is the licence page.
;
; The program always goes into a folder of its own (a folder the user picks gets "\Plovarin"
; added), and the uninstaller removes the files the installer put there and nothing else: the
; list is made from the payload while the installer is built (payload_list.cmake, which needs
; CMake on the PATH), so a photo received into that folder, the settings file or anything the
; user put there stays, and so does the folder then. Files are replaced only when none of them
; is in use: a running Plovarin (its single-instance mutex) is asked to be closed first, and
; the silent installer (/S) ends with exit code 2 instead, having replaced nothing.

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
!define LAST_PORT 5009
!define FIREWALL_RULE "Plovarin (TCP ${PORT}-${LAST_PORT})"
; The rule of earlier versions, which opened port 5000 alone: replaced, and removed on uninstall.
!define OLD_FIREWALL_RULE "Plovarin (TCP ${PORT})"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Plovarin"
; Held by every running Plovarin (the program's single-instance lock), one per session.
!define INSTANCE_MUTEX "Local\Plovarin-instance"
!define NOTICE "licences\LISEZMOI.txt"
!if ! /FileExists "${PLOVARIN_PAYLOAD}\${NOTICE}"
  !error "${PLOVARIN_PAYLOAD}\${NOTICE} is missing: the libraries' licences must ship with the program"
!endif

; The payload's files, listed once here: what is installed, checked and uninstalled.
!tempfile INSTALL_LIST
!tempfile CHECK_LIST
!tempfile UNINSTALL_LIST
!system 'cmake "-DPAYLOAD=${PLOVARIN_PAYLOAD}" "-DINSTALL_LIST=${INSTALL_LIST}" "-DCHECK_LIST=${CHECK_LIST}" "-DUNINSTALL_LIST=${UNINSTALL_LIST}" -P "${__FILEDIR__}/payload_list.cmake"' = 0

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

; The notice is for reading: nothing to accept, the button goes on.
!define MUI_PAGE_HEADER_TEXT "Logiciels libres fournis"
!define MUI_PAGE_HEADER_SUBTEXT "Plovarin est livré avec des bibliothèques libres, chacune sous sa licence."
!define MUI_LICENSEPAGE_TEXT_TOP "Logiciels libres fournis avec Plovarin et leurs licences :"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "Ces textes sont aussi installés dans le dossier « licences » de Plovarin."
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${PLOVARIN_PAYLOAD}\${NOTICE}"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE OwnFolder
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "French"

; A file that can't be written is never skipped: the user retries or the installation stops
; (the silent installer stops).
AllowSkipFiles off

; WaitForClose: while a Plovarin runs in this session, asks for it to be closed (Retry) or
; stops (Cancel; the silent installer and uninstaller stop at once, with exit code 2).
!macro PLOVARIN_WAIT_FOR_CLOSE UN WHAT
Function ${UN}WaitForClose
  look:
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r0'
    StrCmp $0 0 closed
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Plovarin est en cours d'exécution.$\r$\n$\r$\nFermez sa fenêtre, puis cliquez sur Réessayer. Annuler arrête ${WHAT} sans rien modifier." /SD IDCANCEL IDRETRY look
    SetErrorLevel 2
    Quit
  closed:
FunctionEnd
!macroend
!insertmacro PLOVARIN_WAIT_FOR_CLOSE "" "l'installation"
!insertmacro PLOVARIN_WAIT_FOR_CLOSE "un." "la désinstallation"

; OwnFolder: $INSTDIR ends with "\Plovarin", added to a folder the user picked when missing, so
; the program never shares its folder with the user's files (the Desktop, Documents...).
Function OwnFolder
  ${Do}
    StrCpy $0 "$INSTDIR" 1 -1
    ${If} $0 != "\"
    ${AndIf} $0 != "/"
      ${Break}
    ${EndIf}
    StrCpy $INSTDIR "$INSTDIR" -1
  ${Loop}
  StrCpy $0 "$INSTDIR" "" -9
  ${If} $0 != "\${PRODUCT}"
    StrCpy $INSTDIR "$INSTDIR\${PRODUCT}"
  ${EndIf}
FunctionEnd

; Sets $1 to the installed files that are in use (a running copy in another session, a program
; holding one open), one per line; empty when every file can be written over.
!macro PLOVARIN_CHECK_REPLACEABLE REL
  ${If} ${FileExists} "$INSTDIR\${REL}"
    ClearErrors
    FileOpen $0 "$INSTDIR\${REL}" a
    ${If} ${Errors}
      StrCpy $1 "$1$\r$\n${REL}"
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
!macroend

; Deletes an installed file; sets $1 to the files that could not be deleted, one per line.
!macro PLOVARIN_REMOVE REL
  ClearErrors
  Delete "$INSTDIR\${REL}"
  ${If} ${Errors}
    StrCpy $1 "$1$\r$\n${REL}"
  ${EndIf}
!macroend

; CheckReplaceable: while some installed file is in use, asks for Plovarin to be closed
; (Retry) or stops (Cancel; the silent installer and uninstaller stop at once, exit code 2).
!macro PLOVARIN_CHECK_REPLACEABLE_FUNCTION UN WHAT
Function ${UN}CheckReplaceable
  look:
    StrCpy $1 ""
    !include /CHARSET=UTF8 "${CHECK_LIST}"
    StrCmp $1 "" replaceable
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Ces fichiers de Plovarin sont utilisés :$1$\r$\n$\r$\nFermez Plovarin (dans toutes les sessions de Windows), puis cliquez sur Réessayer. Annuler arrête ${WHAT} sans rien modifier." /SD IDCANCEL IDRETRY look
    SetErrorLevel 2
    Quit
  replaceable:
FunctionEnd
!macroend
!insertmacro PLOVARIN_CHECK_REPLACEABLE_FUNCTION "" "l'installation"
!insertmacro PLOVARIN_CHECK_REPLACEABLE_FUNCTION "un." "la désinstallation"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "Plovarin demande une version 64 bits de Windows."
    Abort
  ${EndIf}
  SetRegView 64
  ; Installed for all users: the Start menu entry too, not the installing administrator's alone.
  SetShellVarContext all
  Call WaitForClose
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  Call un.WaitForClose
FunctionEnd

Section "Plovarin" SecMain
  SectionIn RO
  ; A folder given with /D, or one typed in the page, gets the same treatment.
  Call OwnFolder
  ; Again right before the files: the program may have been started since the first page.
  Call WaitForClose
  Call CheckReplaceable
  !include /CHARSET=UTF8 "${INSTALL_LIST}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}"

  ; Ports 5000 to 5009 for Plovarin's program file, on private networks only. A rule left by
  ; an earlier install goes first, so there is never more than one.
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${OLD_FIREWALL_RULE}"'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow protocol=TCP localport=${PORT}-${LAST_PORT} profile=private program="$INSTDIR\${EXE}" enable=yes'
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
  ; None of the files may be in use, or some would go and others stay.
  Call un.CheckReplaceable
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${OLD_FIREWALL_RULE}"'
  Pop $0
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; The files the installer put in place, then their folders and the program's folder when
  ; nothing else is left in them: received photos, the settings file and whatever the user
  ; keeps there stay.
  StrCpy $1 ""
  !include /CHARSET=UTF8 "${UNINSTALL_LIST}"
  ${If} $1 != ""
    ; Some file is in use (Plovarin in another Windows session): the uninstaller and its entry
    ; stay, so that it can be run again once that is closed.
    MessageBox MB_ICONEXCLAMATION "Ces fichiers de Plovarin sont utilisés et n'ont pas pu être supprimés :$1$\r$\n$\r$\nFermez Plovarin (dans toutes les sessions de Windows), puis relancez la désinstallation." /SD IDOK
    SetErrorLevel 2
    Abort "Désinstallation incomplète."
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\*.*"
    DetailPrint "Le dossier $INSTDIR est conservé : il contient des fichiers qui ne viennent pas de l'installation."
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The start at sign-in that the window's check box set, for the user running the uninstaller.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "${PRODUCT}"
SectionEnd

!delfile "${INSTALL_LIST}"
!delfile "${CHECK_LIST}"
!delfile "${UNINSTALL_LIST}"

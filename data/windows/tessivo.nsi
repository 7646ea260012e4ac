; The setup program of Tessivo for Windows, made by scripts/windows.sh:
;
;   makensis -DVERSION=1.0.0 -DSOURCE=<portable folder> -DICON=<tessivo.ico>
;            -DOUTFILE=<setup.exe> tessivo.nsi
;
; <portable folder>.installer.nsh and .uninstaller.nsh list its files.
;
; It installs for the current user alone, under the user's own programs
; folder (%LOCALAPPDATA%\Programs\Tessivo), with no administrator's rights:
; Parametrage.ini lives beside the program and is written when the window
; closes, so the program's folder must be one its user can write. Install
; and uninstall run silently with /S; the uninstaller leaves the user's
; settings and reports waiting to be sent unless given /TOUT (or told so
; when it asks).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessivo"
!define UNINSTALLER "desinstaller.exe"

Name "Tessivo ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tessivo"
InstallDirRegKey HKCU "Software\Tessivo" "Dossier"
BrandingText "Tessivo ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\tessivo.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Démarrer Tessivo"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "French"

Function .onInit
    SetShellVarContext current
FunctionEnd

Function un.onInit
    SetShellVarContext current
FunctionEnd

Section "Tessivo"
    ; The files of the portable folder, listed one by one by the build, so
    ; that the uninstaller removes exactly these.
    !include "${SOURCE}.installer.nsh"
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    CreateShortCut "$SMPROGRAMS\Tessivo.lnk" "$INSTDIR\tessivo.exe"
    WriteRegStr HKCU "Software\Tessivo" "Dossier" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tessivo"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tessivo.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    !include "${SOURCE}.uninstaller.nsh"
    Delete "$INSTDIR\${UNINSTALLER}"
    Delete "$SMPROGRAMS\Tessivo.lnk"

    ; The user's own files stay unless asked: /TOUT on the command line,
    ; or Yes to the question when the uninstaller is not silent.
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/TOUT" $R1
    IfErrors 0 purge
    IfSilent keep
    MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONQUESTION \
        "Supprimer aussi vos paramètres (Parametrage.ini) et les rapports qui attendent d'être envoyés ?" \
        IDYES purge IDNO keep
    purge:
        Delete "$INSTDIR\Parametrage.ini"
        RMDir /r "$LOCALAPPDATA\Tessivo"
    keep:
    ; Removed only when empty: whatever else the user put there stays.
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    DeleteRegKey HKCU "Software\Tessivo"
SectionEnd

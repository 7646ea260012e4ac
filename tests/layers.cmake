cmake_minimum_required(VERSION 3.21)
# The engine's layers keep to their rules (cmake -P, SOURCE and BUILD given):
# - src/common, src/settings, src/acquisition and src/reporting include no
#   Widgets header and nothing of src/shell;
# - no source under src/ includes through "../";
# - none of the engine's libraries links Qt6::Widgets (src/CMakeLists.txt
#   writes what each links into the build folder).
# A script run with -P has no project: IN_LIST needs its policy set here.
cmake_policy(SET CMP0057 NEW)
set(noyau common settings acquisition reporting)
set(fautes "")

file(GLOB_RECURSE sources "${SOURCE}/src/*.h" "${SOURCE}/src/*.cpp")
foreach(f ${sources})
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include")
    file(RELATIVE_PATH relatif "${SOURCE}/src" "${f}")
    string(REGEX MATCH "^[^/]+" couche "${relatif}")
    foreach(ligne ${includes})
        if(ligne MATCHES "\\.\\./")
            list(APPEND fautes "${relatif}: include through ../: ${ligne}")
        endif()
        if(couche IN_LIST noyau)
            if(ligne MATCHES "[<\"](QtWidgets/|shell/)"
               OR ligne MATCHES "[<\"]Q(Application|Widget|MainWindow|Dialog|MessageBox|PushButton|LineEdit|PlainTextEdit|Label|ComboBox|CheckBox|GroupBox|SpinBox|ProgressBar|ToolButton|Style|StyleFactory|ProxyStyle)[>\"]")
                list(APPEND fautes "${relatif}: a widget include in the engine: ${ligne}")
            endif()
        endif()
    endforeach()
endforeach()

# The libraries' own link interfaces, written by CMake at generation time.
file(READ "${BUILD}/tessivo_couches.txt" couches)
foreach(couche ${noyau})
    string(REGEX MATCH "tessivo_${couche}=[^\n]*" liens "${couches}")
    if(liens STREQUAL "")
        list(APPEND fautes "tessivo_${couche} is missing from tessivo_couches.txt")
    elseif(liens MATCHES "Widgets")
        list(APPEND fautes "tessivo_${couche} links Qt Widgets: ${liens}")
    endif()
endforeach()

# The program without a screen takes no Qt GUI either.
foreach(bibliotheque tessivo_service tessivo_service_support)
    string(REGEX MATCH "${bibliotheque}=[^\n]*" liens "${couches}")
    if(liens STREQUAL "")
        list(APPEND fautes "${bibliotheque} is missing from tessivo_couches.txt")
    elseif(liens MATCHES "Qt6::(Gui|Widgets)")
        list(APPEND fautes "${bibliotheque} links Qt GUI: ${liens}")
    endif()
endforeach()

if(fautes)
    list(JOIN fautes "\n  " texte)
    message(FATAL_ERROR "The layers are broken:\n  ${texte}")
endif()
message(STATUS "layers: ok")

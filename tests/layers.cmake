cmake_minimum_required(VERSION 3.21)
# The layers keep to their rules (cmake -P, SOURCE and BUILD given):
# - a layer uses only the layers before it in this order: common, settings,
#   acquisition, reporting and mqtt side by side, engine, then shell and
#   service side by side; it neither includes nor links one after it, nor its
#   neighbour; reporting and mqtt neither include nor link acquisition;
# - the faces (src/shell, src/service) talk to the engine alone: they include
#   nothing of acquisition, reporting or mqtt, and neither does Engine.h nor
#   any engine header they include (the engine's own types only);
# - src/common, src/settings, src/acquisition, src/reporting and src/engine
#   include no Widgets header and nothing of src/shell;
# - no source under src/ includes through "../";
# - none of the engine's libraries links Qt6::Widgets, nor Qt6::Sql
#   (src/CMakeLists.txt writes what each links into the build folder);
# - the report server (src/server) is included by nothing outside it but the
#   bench and the tests; its layers keep to their order (http, storage, alerts,
#   page, app), take of the program's layers only common, and neither include nor
#   link Qt GUI or widgets.
# A script run with -P has no project: IN_LIST needs its policy set here.
cmake_policy(SET CMP0057 NEW)
set(noyau common settings acquisition reporting mqtt engine)
set(fautes "")

# Each layer's rank: a layer may use a layer of a lower rank only.
set(rang_common 0)
set(rang_settings 1)
set(rang_acquisition 2)
set(rang_reporting 3)
set(rang_mqtt 3)
set(rang_engine 4)
set(rang_shell 5)
set(rang_service 5)
set(couches common settings acquisition reporting mqtt engine shell service)

# The server's own layers, in their order.
set(rang_server_http 0)
set(rang_server_storage 1)
set(rang_server_alerts 2)
set(rang_server_page 3)
set(rang_server_app 4)
set(couches_serveur http storage alerts page app)

file(GLOB_RECURSE sources "${SOURCE}/src/*.h" "${SOURCE}/src/*.cpp")
foreach(f ${sources})
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include")
    file(RELATIVE_PATH relatif "${SOURCE}/src" "${f}")
    string(REGEX MATCH "^[^/]+" couche "${relatif}")
    if(couche STREQUAL "server")
        # A file of src/server itself (the program's entry) is above its layers.
        string(REGEX MATCH "^server/([^/]+)/" dossier "${relatif}")
        if(dossier AND CMAKE_MATCH_1 IN_LIST couches_serveur)
            set(sous_couche "${CMAKE_MATCH_1}")
        else()
            set(sous_couche "")
        endif()
    endif()
    foreach(ligne ${includes})
        if(NOT couche STREQUAL "server" AND ligne MATCHES "[<\"]server/")
            list(APPEND fautes "${relatif}: includes the report server: ${ligne}")
        endif()
        if(couche STREQUAL "server")
            if(ligne MATCHES "[<\"](settings|acquisition|reporting|engine|shell|service)/")
                list(APPEND fautes "${relatif}: the server includes the program's ${CMAKE_MATCH_1}: ${ligne}")
            endif()
            if(ligne MATCHES "[<\"](QtWidgets|QtGui)/"
               OR ligne MATCHES "[<\"]Q(Application|GuiApplication|Widget|Image|Pixmap|Painter|Font|Color)[>\"]")
                list(APPEND fautes "${relatif}: a GUI include in the server: ${ligne}")
            endif()
            if(sous_couche AND ligne MATCHES "[<\"]server/([a-z]+)/" AND CMAKE_MATCH_1 IN_LIST couches_serveur
               AND NOT CMAKE_MATCH_1 STREQUAL sous_couche)
                set(inclus "${CMAKE_MATCH_1}")
                if(NOT rang_server_${inclus} LESS rang_server_${sous_couche})
                    list(APPEND fautes "${relatif}: server/${sous_couche} includes server/${inclus}, a layer after it: ${ligne}")
                endif()
            endif()
        endif()
        if(ligne MATCHES "\\.\\./")
            list(APPEND fautes "${relatif}: include through ../: ${ligne}")
        endif()
        if(ligne MATCHES "[<\"]([a-z]+)/" AND CMAKE_MATCH_1 IN_LIST couches
           AND couche IN_LIST couches AND NOT CMAKE_MATCH_1 STREQUAL couche)
            set(inclus "${CMAKE_MATCH_1}")
            if(NOT rang_${inclus} LESS rang_${couche})
                list(APPEND fautes "${relatif}: ${couche} includes ${inclus}, a layer after it: ${ligne}")
            endif()
        endif()
        if((couche STREQUAL "reporting" OR couche STREQUAL "mqtt") AND ligne MATCHES "[<\"]acquisition/")
            list(APPEND fautes "${relatif}: ${couche} includes acquisition: ${ligne}")
        endif()
        if(couche IN_LIST noyau)
            if(ligne MATCHES "[<\"](QtWidgets/|shell/)"
               OR ligne MATCHES "[<\"]Q(Application|Widget|MainWindow|Dialog|MessageBox|PushButton|LineEdit|PlainTextEdit|Label|ComboBox|CheckBox|GroupBox|SpinBox|ProgressBar|ToolButton|Style|StyleFactory|ProxyStyle)[>\"]")
                list(APPEND fautes "${relatif}: a widget include in the engine: ${ligne}")
            endif()
        endif()
    endforeach()
endforeach()

# The faces see the engine's own types alone: nothing under it, whether
# included by a face or by an engine header a face includes (followed through
# the engine's own headers).
set(faces shell service)
set(entetes_vus "engine/Engine.h")
foreach(f ${sources})
    file(RELATIVE_PATH relatif "${SOURCE}/src" "${f}")
    string(REGEX MATCH "^[^/]+" couche "${relatif}")
    if(NOT couche IN_LIST faces)
        continue()
    endif()
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(ligne ${includes})
        if(ligne MATCHES "[<\"](acquisition|reporting|mqtt)/")
            list(APPEND fautes "${relatif}: a face includes ${CMAKE_MATCH_1}, under the engine: ${ligne}")
        endif()
        if(ligne MATCHES "[<\"](engine/[^>\"]+)[>\"]")
            list(APPEND entetes_vus "${CMAKE_MATCH_1}")
        endif()
    endforeach()
endforeach()
set(a_lire ${entetes_vus})
set(entetes_lus "")
while(a_lire)
    list(POP_FRONT a_lire entete)
    if(entete IN_LIST entetes_lus OR NOT EXISTS "${SOURCE}/src/${entete}")
        continue()
    endif()
    list(APPEND entetes_lus "${entete}")
    file(STRINGS "${SOURCE}/src/${entete}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(ligne ${includes})
        if(ligne MATCHES "[<\"](acquisition|reporting|mqtt)/")
            list(APPEND fautes "${entete}, which a face sees, includes ${CMAKE_MATCH_1}: ${ligne}")
        elseif(ligne MATCHES "\"([A-Za-z0-9_]+\\.h)\"")
            list(APPEND a_lire "engine/${CMAKE_MATCH_1}")
        elseif(ligne MATCHES "<(engine/[^>]+)>")
            list(APPEND a_lire "${CMAKE_MATCH_1}")
        endif()
    endforeach()
endwhile()

# The libraries' own link interfaces, written by CMake at generation time.
file(READ "${BUILD}/tessivo_couches.txt" couches_liens)
foreach(couche ${noyau})
    string(REGEX MATCH "tessivo_${couche}=[^\n]*" liens "${couches_liens}")
    if(liens STREQUAL "")
        list(APPEND fautes "tessivo_${couche} is missing from tessivo_couches.txt")
    elseif(liens MATCHES "Widgets")
        list(APPEND fautes "tessivo_${couche} links Qt Widgets: ${liens}")
    elseif(liens MATCHES "Qt6::Sql")
        # The client is also built with a Qt that has no Qt SQL (Windows).
        list(APPEND fautes "tessivo_${couche} links Qt SQL: ${liens}")
    endif()
endforeach()

# Nor does a layer link a layer after it: reporting knows nothing of the line.
foreach(couche ${couches})
    string(REGEX MATCH "tessivo_${couche}=[^\n]*" liens "${couches_liens}")
    foreach(autre ${couches})
        if(NOT rang_${autre} LESS rang_${couche} AND NOT autre STREQUAL couche
           AND liens MATCHES "tessivo_${autre}([;\n]|$)")
            list(APPEND fautes "tessivo_${couche} links tessivo_${autre}, a layer after it: ${liens}")
        endif()
    endforeach()
endforeach()

# The report and the broker's client know nothing of the line they report:
# the engine joins them.
foreach(couche reporting mqtt)
    string(REGEX MATCH "tessivo_${couche}=[^\n]*" liens "${couches_liens}")
    if(liens MATCHES "tessivo_acquisition")
        list(APPEND fautes "tessivo_${couche} links tessivo_acquisition: ${liens}")
    endif()
endforeach()

# The program without a screen takes no Qt GUI either.
foreach(bibliotheque tessivo_service tessivo_service_support)
    string(REGEX MATCH "${bibliotheque}=[^\n]*" liens "${couches_liens}")
    if(liens STREQUAL "")
        list(APPEND fautes "${bibliotheque} is missing from tessivo_couches.txt")
    elseif(liens MATCHES "Qt6::(Gui|Widgets)")
        list(APPEND fautes "${bibliotheque} links Qt GUI: ${liens}")
    endif()
endforeach()

# The server's libraries link none of the program's layers but common, no Qt
# GUI, and each only the server's layers before it.
set(rang_tessivo_server_http 0)
set(rang_tessivo_server_storage 1)
set(rang_tessivo_server_alerts 2)
set(rang_tessivo_server_page 3)
set(rang_tessivo_server 4)
set(serveur tessivo_server_http tessivo_server_storage tessivo_server_alerts tessivo_server_page
    tessivo_server)
foreach(bibliotheque ${serveur})
    string(REGEX MATCH "${bibliotheque}=[^\n]*" liens "${couches_liens}")
    if(liens STREQUAL "")
        list(APPEND fautes "${bibliotheque} is missing from tessivo_couches.txt")
        continue()
    endif()
    if(liens MATCHES "Qt6::(Gui|Widgets)")
        list(APPEND fautes "${bibliotheque} links Qt GUI: ${liens}")
    endif()
    foreach(couche settings acquisition reporting mqtt engine shell service)
        if(liens MATCHES "tessivo_${couche}([_;\n]|$)")
            list(APPEND fautes "${bibliotheque} links the program's ${couche}: ${liens}")
        endif()
    endforeach()
    foreach(autre ${serveur})
        if(NOT rang_${autre} LESS rang_${bibliotheque} AND NOT autre STREQUAL bibliotheque
           AND liens MATCHES "${autre}([;\n]|$)")
            list(APPEND fautes "${bibliotheque} links ${autre}, a layer after it: ${liens}")
        endif()
    endforeach()
endforeach()
# And no layer of the program links the server.
foreach(couche ${couches})
    string(REGEX MATCH "tessivo_${couche}=[^\n]*" liens "${couches_liens}")
    if(liens MATCHES "tessivo_server")
        list(APPEND fautes "tessivo_${couche} links the report server: ${liens}")
    endif()
endforeach()

if(fautes)
    list(JOIN fautes "\n  " texte)
    message(FATAL_ERROR "The layers are broken:\n  ${texte}")
endif()
message(STATUS "layers: ok")

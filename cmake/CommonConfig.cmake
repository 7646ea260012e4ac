# One place for the flags every target of ours shares: warnings, Qt strictness
# and, on request, the sanitizers.
add_library(tessivo_options INTERFACE)

target_compile_definitions(tessivo_options INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_CAST_FROM_BYTEARRAY
    QT_NO_URL_CAST_FROM_STRING
    QT_USE_QSTRINGBUILDER
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_FOREACH)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(tessivo_options INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
        -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
    if(TESSIVO_WERROR)
        target_compile_options(tessivo_options INTERFACE -Werror)
    endif()
    if(TESSIVO_SANITIZE)
        target_compile_options(tessivo_options INTERFACE
            -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
        target_link_options(tessivo_options INTERFACE -fsanitize=address,undefined)
    else()
        # The hardening Debian builds its packages with (dpkg-buildflags):
        # checked string and memory calls where the compiler can size them
        # (needs optimisation), a stack guard, and relocations made read-only
        # before the program runs.
        target_compile_options(tessivo_options INTERFACE
            -fstack-protector-strong
            $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
        # mingw-w64's C library has neither the stack guard nor the checked
        # calls: GCC's libssp brings them.
        if(MINGW)
            target_link_libraries(tessivo_options INTERFACE ssp)
        endif()
        # (ELF's; Windows' loader has no lazy binding to protect.)
        if(NOT APPLE AND NOT WIN32)
            target_link_options(tessivo_options INTERFACE LINKER:-z,relro LINKER:-z,now)
        endif()
    endif()
elseif(MSVC)
    target_compile_options(tessivo_options INTERFACE /W4 /permissive- /utf-8)
    if(TESSIVO_WERROR)
        target_compile_options(tessivo_options INTERFACE /WX)
    endif()
endif()

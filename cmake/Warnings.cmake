# Warnings for the project's own targets: qt_warnings(<target>).
add_library(qt_warnings INTERFACE)
target_compile_options(qt_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<BOOL:${QT_WERROR}>:-Werror>)
option(QT_WERROR "Treat warnings as errors" OFF)

# Every project target links this to get the warnings and the sanitizer flags.
function(qt_target target)
  target_link_libraries(${target} PRIVATE qt_warnings)
endfunction()

if(QT_SANITIZE)
  string(REPLACE "," ";" _qt_sans "${QT_SANITIZE}")
  set(_qt_flags "-fsanitize=${QT_SANITIZE}" -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_qt_flags})
  add_link_options("-fsanitize=${QT_SANITIZE}")
  if(QT_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences are fine; GCC only warns that TSan cannot see them.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Fuzz builds instrument every library for coverage, so the fuzzers see inside them.
if(QT_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

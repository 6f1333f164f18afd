# All dependencies come from Debian packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# libcrypto: the keyed tags of kept mosaics' download links (HMAC-SHA256).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
if(QT_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Boost.Asio and Boost.Beast are compiled once, in lib/asio and lib/http;
# everything that includes them uses these definitions.
add_library(qt_boost INTERFACE)
target_link_libraries(qt_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(qt_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

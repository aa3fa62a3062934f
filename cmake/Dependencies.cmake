# Every third-party library the project links. OpenSSL is our own 3.5 build (tools/setup.sh);
# the system's 3.0 must never be picked up, so a version check refuses it.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(NOT OPENSSL_ROOT_DIR AND DEFINED ENV{OPENSSL_ROOT_DIR})
  set(OPENSSL_ROOT_DIR $ENV{OPENSSL_ROOT_DIR})
endif()
if(NOT OPENSSL_ROOT_DIR)
  file(GLOB _ostrel_openssl_dirs LIST_DIRECTORIES true /opt/ostrel-deps/openssl-3.5.*)
  if(_ostrel_openssl_dirs)
    list(SORT _ostrel_openssl_dirs COMPARE NATURAL ORDER DESCENDING)
    list(GET _ostrel_openssl_dirs 0 OPENSSL_ROOT_DIR)
  endif()
endif()
if(NOT OPENSSL_ROOT_DIR)
  message(FATAL_ERROR "OpenSSL 3.5 not found: run tools/setup.sh or pass -DOPENSSL_ROOT_DIR=...")
endif()
set(OPENSSL_USE_STATIC_LIBS ON)
# Keep CMake from falling back to the system copy under /usr.
set(OPENSSL_INCLUDE_DIR ${OPENSSL_ROOT_DIR}/include)
set(OPENSSL_CRYPTO_LIBRARY ${OPENSSL_ROOT_DIR}/lib/libcrypto.a)
set(OPENSSL_SSL_LIBRARY ${OPENSSL_ROOT_DIR}/lib/libssl.a)
find_package(OpenSSL REQUIRED)
if(OPENSSL_VERSION VERSION_LESS 3.5)
  message(FATAL_ERROR "OpenSSL ${OPENSSL_VERSION} is too old: 3.5 or later is required (QUIC, FIPS)")
endif()
set(OSTREL_OPENSSL_MODULES_DIR ${OPENSSL_ROOT_DIR}/lib/ossl-modules)
message(STATUS "OpenSSL ${OPENSSL_VERSION} from ${OPENSSL_ROOT_DIR}")

find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SPEEX REQUIRED IMPORTED_TARGET speex)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(AMRNB REQUIRED IMPORTED_TARGET opencore-amrnb)
pkg_check_modules(WEBRTC_AP REQUIRED IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)

find_library(BCG729_LIBRARY bcg729 REQUIRED)
find_path(BCG729_INCLUDE_DIR bcg729/encoder.h REQUIRED)
add_library(ostrel::bcg729 UNKNOWN IMPORTED)
set_target_properties(ostrel::bcg729 PROPERTIES IMPORTED_LOCATION ${BCG729_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${BCG729_INCLUDE_DIR})

# GSM 06.10 ships no pkg-config file.
find_library(GSM_LIBRARY gsm REQUIRED)
find_path(GSM_INCLUDE_DIR gsm.h PATH_SUFFIXES gsm REQUIRED)
add_library(ostrel::gsm UNKNOWN IMPORTED)
set_target_properties(ostrel::gsm PROPERTIES IMPORTED_LOCATION ${GSM_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${GSM_INCLUDE_DIR})

if(OSTREL_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(OSTREL_BENCH)
  find_package(benchmark REQUIRED)
endif()

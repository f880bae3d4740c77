# Third-party libraries, found through pkg-config or CMake's own modules.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(EWF REQUIRED IMPORTED_TARGET libewf)
pkg_check_modules(VMDK REQUIRED IMPORTED_TARGET libvmdk)
pkg_check_modules(VHDI REQUIRED IMPORTED_TARGET libvhdi)
pkg_check_modules(QCOW REQUIRED IMPORTED_TARGET libqcow)
pkg_check_modules(SMRAW REQUIRED IMPORTED_TARGET libsmraw)

# Debian's mbed TLS 2.28 ships no pkg-config file.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(qx_mbedtls INTERFACE)
target_include_directories(qx_mbedtls INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(qx_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})

# libcrypto for bulk AES (the sector cipher); libcurl loads it already.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

if(QXDD_TESTS)
  find_package(GTest REQUIRED)
endif()

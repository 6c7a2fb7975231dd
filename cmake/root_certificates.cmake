# Generates root_certificates.cpp: the public web root authorities from Debian's ca-certificates
# (Mozilla's list, not the machine's /etc/ssl/certs, which may hold local CAs), compiled in as one
# PEM text that the upstream client indexes into its trust store at start-up.
#   cmake -DCERT_DIR=... -DOUTPUT=... -P root_certificates.cmake
file(GLOB certs "${CERT_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates found in ${CERT_DIR} (install ca-certificates)")
endif()
set(pem "")
foreach(cert IN LISTS certs)
  file(READ "${cert}" text)
  string(APPEND pem "${text}\n")
endforeach()
string(LENGTH "${pem}" size)
file(WRITE "${OUTPUT}.new"
"// Generated at build time from ${CERT_DIR} (${count} certificates). Do not edit.
#include <cstddef>
extern const char kRootCertificatesPem[];
extern const std::size_t kRootCertificatesPemSize;
const char kRootCertificatesPem[] = R\"PEM(${pem})PEM\";
const std::size_t kRootCertificatesPemSize = ${size};
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")

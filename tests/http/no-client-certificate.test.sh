#!/usr/bin/env bash
# Every HTTPS request fails when "Kovra.crt" is missing beside the library: the HTTPS test runs
# with a copy of the library in a directory without the certificate.
set -euo pipefail
dir=$(mktemp -d /tmp/kovra-nocert-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$KOVRA_LIBRARY_FILE" "$dir/"
LD_LIBRARY_PATH="$dir" KOVRA_EXPECT_NO_CLIENT_CERTIFICATE=1 \
  "$KOVRA_BINARY_DIR/tests/kovra_tests_http" --gtest_filter='RealPeerClient.ClientCertificateIsRequiredForHttps'

#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Ombrix needs.
# Idempotent: safe to run again; packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential clang libclang-rt-14-dev lld cmake ninja-build ccache pkg-config git
  # the layering check of CI (scripts/check-layering.py)
  python3
  # libraries
  libboost1.81-all-dev libssl-dev libnghttp2-dev libre2-dev libyaml-cpp-dev libyaml-dev
  libtomlplusplus-dev libfmt-dev zlib1g-dev libgrpc++-dev libprotobuf-dev
  protobuf-compiler protobuf-compiler-grpc libraft-dev libuv1-dev libarchive-dev
  libcrypt-dev libc-ares-dev
  # the executables' memory allocator
  libjemalloc-dev
  # the engine API's CPU profiles: gperftools' profiler, and google-pprof that reads them (tests)
  libgoogle-perftools-dev google-perftools
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # HTTP tests and benchmarks: real clients, load generators, a reference server
  curl nghttp2-client wrk nginx-light
  # a real HTTP/2 client for the tests that reset streams in flight
  python3-h2
  # proxy benchmark peers (bench/proxy/run.sh): HAProxy, and nginx's stream module for passthrough
  haproxy libnginx-mod-stream
  # observability tests: a real InfluxDB and Prometheus on loopback
  influxdb prometheus
  # LDAP authentication: the client library, and a real directory server for its tests
  libldap-dev slapd ldap-utils
  # ACME tests: the pebble test CA and its test DNS server (pebble-challtestsrv), and openssl
  # s_client to look at served certificates
  pebble openssl
  # key-value providers: the Redis protocol library, and real etcd, Redis and ZooKeeper servers
  # for their tests (Redis and ZooKeeper over TLS too: the ZooKeeper server's TLS port needs
  # the Netty jars, which its Java package brings)
  libhiredis-dev etcd-server redis-server zookeeperd
  # Docker engines over ssh: the ssh client the dialler runs, and for its tests a real sshd
  # on loopback whose fake remote docker CLI relays to the fake engine through socat
  openssh-client openssh-server socat
  # dashboard test: the pages in headless Chromium, driven through chromedriver by Selenium
  chromium chromium-driver python3-selenium
)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

// Counts what h2load's connections carry (run by hand, through bench/proxy/profile.sh --frames):
// preloaded into h2load, it reads the plaintext of every SSL_read and SSL_write as HTTP/2 frames
// and the bytes of every read() of a TLS connection's socket as TLS records, and writes the
// totals to $H2_FRAMES_OUT when h2load exits:
//
//   cc -O2 -shared -fPIC -o h2_frames.so h2_frames.c -ldl
//   H2_FRAMES_OUT=frames.txt LD_PRELOAD=./h2_frames.so h2load -m 10 ... https://...
//
// Lines "in TYPE COUNT FLAGGED" (frames the proxy sent, by type, and how many of them carry flag
// 0x1: END_STREAM for DATA and HEADERS, ACK for SETTINGS and PING), "out TYPE COUNT FLAGGED"
// (frames h2load sent), "records N" and "record_bytes N" (the TLS
// records the proxy sent after each connection's handshake), "reads N" (h2load's socket reads
// that brought bytes). A socket counts from its first SSL_read on, when its handshake is done
// and OpenSSL reads it at a record's start.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef struct ssl_st SSL;

enum { kTypes = 10, kStreams = 1024, kFds = 65536 };

// A byte stream read as a sequence of [header][payload] units.
struct Units {
  unsigned char head[9];
  unsigned got;      // header bytes so far
  uint64_t left;     // payload bytes still to skip
  int preface_left;  // client preface bytes still to skip (the client's side only)
};

struct Conn {
  const SSL* ssl;
  struct Units in, out;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct Conn conns[kStreams];
static unsigned char tls_fd[kFds];
static struct Units records[kFds];
static uint64_t in_frames[kTypes + 1], out_frames[kTypes + 1], in_flag1[kTypes + 1], out_flag1[kTypes + 1];
static uint64_t record_count, record_bytes, reads;

static int (*real_ssl_read)(SSL*, void*, int);
static int (*real_ssl_write)(SSL*, const void*, int);
static ssize_t (*real_read)(int, void*, size_t);
static int (*real_ssl_get_fd)(const SSL*);

static void resolve(void) {
  if (real_read) return;
  real_ssl_read = dlsym(RTLD_NEXT, "SSL_read");
  real_ssl_write = dlsym(RTLD_NEXT, "SSL_write");
  real_ssl_get_fd = dlsym(RTLD_NEXT, "SSL_get_fd");
  real_read = dlsym(RTLD_NEXT, "read");
}

static struct Conn* conn_of(const SSL* ssl) {
  size_t h = ((uintptr_t)ssl >> 4) % kStreams;
  for (size_t i = 0; i < kStreams; ++i) {
    struct Conn* c = &conns[(h + i) % kStreams];
    if (c->ssl == ssl) return c;
    if (c->ssl == NULL) {
      c->ssl = ssl;
      c->out.preface_left = 24;
      return c;
    }
  }
  return NULL;
}

// Passes over what is left of the unit under way (its body); whether there was any.
static int skip_body(struct Units* u, const unsigned char** p, size_t* n) {
  if (u->left == 0) return 0;
  size_t k = *n < u->left ? *n : u->left;
  u->left -= k;
  *p += k;
  *n -= k;
  return 1;
}

// HTTP/2 frames: a 9-byte header (24-bit length, type, flags, stream).
static void frames(struct Units* u, const unsigned char* p, size_t n, uint64_t* by_type, uint64_t* flag1) {
  while (n > 0) {
    if (u->preface_left > 0) {
      size_t k = n < (size_t)u->preface_left ? n : (size_t)u->preface_left;
      u->preface_left -= (int)k;
      p += k;
      n -= k;
      continue;
    }
    if (skip_body(u, &p, &n)) continue;
    u->head[u->got++] = *p++;
    --n;
    if (u->got < 9) continue;
    u->got = 0;
    u->left = (uint64_t)u->head[0] << 16 | (uint64_t)u->head[1] << 8 | u->head[2];
    unsigned type = u->head[3];
    ++by_type[type < kTypes ? type : kTypes];
    if (u->head[4] & 1) ++flag1[type < kTypes ? type : kTypes];
  }
}

// TLS records: a 5-byte header (type, version, 16-bit length).
static void tls_records(struct Units* u, const unsigned char* p, size_t n) {
  while (n > 0) {
    if (skip_body(u, &p, &n)) continue;
    u->head[u->got++] = *p++;
    --n;
    if (u->got < 5) continue;
    u->got = 0;
    u->left = (uint64_t)u->head[3] << 8 | u->head[4];
    ++record_count;
    record_bytes += 5 + u->left;
  }
}

int SSL_read(SSL* ssl, void* buf, int num) {
  resolve();
  int fd = real_ssl_get_fd(ssl);
  if (fd >= 0 && fd < kFds && !tls_fd[fd]) {
    pthread_mutex_lock(&lock);
    memset(&records[fd], 0, sizeof records[fd]);
    tls_fd[fd] = 1;
    pthread_mutex_unlock(&lock);
  }
  int n = real_ssl_read(ssl, buf, num);
  if (n > 0) {
    pthread_mutex_lock(&lock);
    struct Conn* c = conn_of(ssl);
    if (c) frames(&c->in, buf, (size_t)n, in_frames, in_flag1);
    pthread_mutex_unlock(&lock);
  }
  return n;
}

int SSL_write(SSL* ssl, const void* buf, int num) {
  resolve();
  int n = real_ssl_write(ssl, buf, num);
  if (n > 0) {
    pthread_mutex_lock(&lock);
    struct Conn* c = conn_of(ssl);
    if (c) frames(&c->out, buf, (size_t)n, out_frames, out_flag1);
    pthread_mutex_unlock(&lock);
  }
  return n;
}

ssize_t read(int fd, void* buf, size_t count) {
  resolve();
  ssize_t n = real_read(fd, buf, count);
  if (n > 0 && fd >= 0 && fd < kFds && tls_fd[fd]) {
    pthread_mutex_lock(&lock);
    ++reads;
    tls_records(&records[fd], buf, (size_t)n);
    pthread_mutex_unlock(&lock);
  }
  return n;
}

static const char* const kNames[kTypes + 1] = {"DATA",          "HEADERS",      "PRIORITY", "RST_STREAM",
                                               "SETTINGS",      "PUSH_PROMISE", "PING",     "GOAWAY",
                                               "WINDOW_UPDATE", "CONTINUATION", "other"};

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("H2_FRAMES_OUT");
  if (!path) return;
  FILE* f = fopen(path, "w");
  if (!f) return;
  for (int t = 0; t <= kTypes; ++t) {
    fprintf(f, "in %s %llu %llu\n", kNames[t], (unsigned long long)in_frames[t], (unsigned long long)in_flag1[t]);
    fprintf(f, "out %s %llu %llu\n", kNames[t], (unsigned long long)out_frames[t], (unsigned long long)out_flag1[t]);
  }
  fprintf(f, "records %llu\nrecord_bytes %llu\nreads %llu\n", (unsigned long long)record_count,
          (unsigned long long)record_bytes, (unsigned long long)reads);
  fclose(f);
}

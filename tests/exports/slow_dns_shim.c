/* A resolver that is slow for one name: preloaded into a test host, its
 * getaddrinfo takes slow_dns_seconds() for "slow-dns.invalid" and then
 * finds nothing (as a resolver whose server never answers does); every
 * other name goes to the C library's own. slow_dns_returned() counts the
 * slow look-ups that have ended. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdatomic.h>
#include <string.h>
#include <time.h>

static atomic_int returned;

__attribute__((visibility("default"))) int slow_dns_seconds(void) { return 4; }

__attribute__((visibility("default"))) int slow_dns_returned(void) { return atomic_load(&returned); }

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                       const struct addrinfo* hints, struct addrinfo** res) {
  if (node != NULL && strcmp(node, "slow-dns.invalid") == 0) {
    struct timespec left = {slow_dns_seconds(), 0};
    while (nanosleep(&left, &left) != 0) {
    }
    atomic_fetch_add(&returned, 1);
    return EAI_AGAIN;
  }
  int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**) =
      (int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))dlsym(RTLD_NEXT, "getaddrinfo");
  return real(node, service, hints, res);
}

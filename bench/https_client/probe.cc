// Resident memory of one verified HTTPS POST, by client library; see
// bench/README.md. Build with -DPROBE_CURL, -DPROBE_HTTPLIB or neither (the
// baseline: OpenSSL linked and initialised, no request).
//   probe PORT CA_FILE
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#ifdef PROBE_CURL
#include <curl/curl.h>
#endif
#ifdef PROBE_HTTPLIB
#include <httplib.h>
#endif
#include <openssl/ssl.h>

static std::string Field(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind(key, 0) == 0) return l.substr(l.find_first_not_of(" \t", strlen(key)));
  return "?";
}
// The set counts a library once, however many segments of it are mapped.
static size_t Libraries() {
  std::ifstream in("/proc/self/maps");
  std::set<std::string> libs;
  for (std::string l; std::getline(in, l);) {
    auto p = l.find('/');
    if (p != std::string::npos && l.find(".so", p) != std::string::npos) libs.insert(l.substr(p));
  }
  return libs.size();
}
static void Report(const char* when) {
  std::printf("%-14s VmRSS %-10s VmHWM %-10s libraries %zu\n", when, Field("VmRSS:").c_str(),
              Field("VmHWM:").c_str(), Libraries());
}

int main(int argc, char** argv) {
  OPENSSL_init_ssl(0, nullptr);  // the agent links OpenSSL anyway (protect, setup page)
  Report("start");
  // Without PORT and CA_FILE only the start line is printed.
  if (argc < 3) return 0;
  std::string url = std::string("https://127.0.0.1:") + argv[1] + "/";
  const char* ca = argv[2];
  int status = 0;
#ifdef PROBE_CURL
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 15000L);
  // The body is discarded, but the callback must report every byte taken or curl ends the transfer
  // with an error.
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  CURLcode rc = curl_easy_perform(e);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // Transport errors become negative so they cannot look like HTTP codes: curl's code 7 prints as
  // -7.
  status = rc == CURLE_OK ? static_cast<int>(code) : -static_cast<int>(rc);
  // Reported before cleanup, so the handle's memory is still counted.
  Report("after POST");
  curl_easy_cleanup(e);
#endif
#ifdef PROBE_HTTPLIB
  httplib::SSLClient cli("127.0.0.1", std::stoi(argv[1]));
  cli.set_ca_cert_path(ca);
  cli.enable_server_certificate_verification(true);
  cli.set_connection_timeout(15);
  cli.set_read_timeout(15);
  auto res = cli.Post("/", "{}", "application/json");
  status = res ? res->status : -static_cast<int>(res.error());
  Report("after POST");
#endif
  std::printf("status %d\n", status);
}

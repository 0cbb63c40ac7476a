/*
 * Performs one blocking POST through a libcurl easy handle and returns either status and body or
 * one of four failure kinds. send_provider_request points curl's callbacks at a Transfer on its
 * own stack and reads the flags there afterwards, to tell its own aborts from curl's errors. An
 * HTTP error status still counts as a response, which the caller has to judge. When the transport
 * carries a pool, connections, TLS sessions and DNS entries are shared between calls.
 */
#include "providers/provider_exchange.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace kw::providers {
namespace {

struct EasyCloser {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// curl keeps its own copies of the header texts; those in the list are wiped before release so
// the authorization line does not linger in freed memory.
struct HeaderListCloser {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      explicit_bzero(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list);
  }
};

// State the two curl callbacks share with the sending call. The flags record why a callback
// stopped the transfer, which curl's result code alone does not tell.
struct Transfer {
  std::string body;
  uint64_t limit = 0;
  bool over_limit = false;
  const ExchangeProbe* probe = nullptr;
  bool cancelled = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Tested before the append, so the body never grows past the limit: with a limit of 10 and 8
  // bytes held, a chunk of 2 is taken and one of 3 refused.
  if (transfer.body.size() + bytes > transfer.limit) {
    transfer.over_limit = true;
    // Taking fewer bytes than offered makes curl end the transfer with a write error.
    return 0;
  }
  transfer.body.append(data, bytes);
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  // curl calls this repeatedly even while no data moves, so a stalled exchange can still be
  // cancelled; a non-zero return aborts it.
  if ((*transfer.probe)()) {
    transfer.cancelled = true;
    return 1;
  }
  return 0;
}

void start_curl_once() {
  static std::once_flag once;
  // Threads that arrive during the first initialisation wait here until it is complete.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Holds the authorization line while the header list is built and zeroes it on each way out of
// that scope, early returns included.
class WipedText final {
 public:
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  ~WipedText() { explicit_bzero(text_.data(), text_.size()); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace

// curl is given this object's address as lock data, so it must not be copied or moved. The share
// is cleaned up in the destructor body, while the mutexes curl may still take exist.
struct ProviderConnectionPool {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  ProviderConnectionPool() = default;
  ProviderConnectionPool(const ProviderConnectionPool&) = delete;
  ProviderConnectionPool& operator=(const ProviderConnectionPool&) = delete;
  ~ProviderConnectionPool() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

// Each kind of shared data has its own mutex, so DNS cache use does not wait for the connection
// cache. The access mode is ignored: shared requests lock exclusively too.
void lock_pool(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ProviderConnectionPool*>(user)->locks[data].lock();
}

void unlock_pool(CURL*, curl_lock_data data, void* user) {
  static_cast<ProviderConnectionPool*>(user)->locks[data].unlock();
}

}  // namespace

std::shared_ptr<ProviderConnectionPool> make_provider_connection_pool() {
  start_curl_once();
  auto pool = std::make_shared<ProviderConnectionPool>();
  pool->share = curl_share_init();
  if (pool->share == nullptr) return nullptr;
  // Calls of one session may run on several threads at once.
  if (curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, lock_pool) != CURLSHE_OK ||
      curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, unlock_pool) != CURLSHE_OK ||
      curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get()) != CURLSHE_OK ||
      curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
      curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    // Dropping the pool here also releases the half-configured share.
    return nullptr;
  }
  return pool;
}

std::string_view transport_failure_class(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::kCancelled:
      return "cancelled";
    case TransportFailure::kTimeout:
      return "timeout";
    case TransportFailure::kResourceExhausted:
      return "resource_exhausted";
    case TransportFailure::kTransport:
      return "transport";
  }
  return "transport";
}

std::expected<ProviderResponse, TransportFailure> send_provider_request(
    const OpenRouterTransport& transport, const ProviderEnvelope& envelope,
    const ExchangeProbe& probe) {
  // A call cancelled beforehand opens no connection.
  if (probe()) return std::unexpected(TransportFailure::kCancelled);
  start_curl_once();
  const std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
  if (!easy) return std::unexpected(TransportFailure::kTransport);
  CURL* const handle = easy.get();

  const std::string url = transport.origin + (envelope.endpoint == ProviderEndpoint::kRerank
                                                  ? "/api/v1/rerank"
                                                  : "/api/v1/embeddings");
  // Declared outside the block because the handle points at this list until the transfer is over.
  std::unique_ptr<curl_slist, HeaderListCloser> headers;
  {
    const WipedText authorization("authorization: Bearer " +
                                  std::string(envelope.credential.reveal()));
    curl_slist* list = nullptr;
    // A name with nothing after the colon makes curl leave out a header it would add by itself;
    // without "Expect:" a larger body could wait for an interim 100 answer.
    for (const char* line : {authorization.c_str(), "content-type: application/json",
                             "Accept:", "Expect:"}) {
      curl_slist* grown = curl_slist_append(list, line);
      if (grown == nullptr) {
        // A failed append leaves the old list with the caller, and headers does not own it yet.
        HeaderListCloser{}(list);
        return std::unexpected(TransportFailure::kTransport);
      }
      list = grown;
    }
    headers.reset(list);
  }

  Transfer transfer;
  transfer.limit = envelope.max_response_body_bytes;
  transfer.probe = &probe;
  // Nanoseconds are rounded up to milliseconds, so 1'500'000 becomes 2. The floor of 1 matters
  // because curl reads 0 as no time-out.
  const auto timeout_ms = std::max<long>(
      1, static_cast<long>((transport.timeout.count() + 999'999) / 1'000'000));

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, transport.loopback_http ? "https,http" : "https");
  // A 3xx answer comes back as an ordinary status, and the bearer header goes to no second
  // address.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  // An empty string, unlike an unset option, also overrides the proxy environment variables.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  // Keeps curl from using signals for time-outs, which does not work in a process with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl does not read these itself; tests and users point them at their own roots.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (transport.connections) curl_easy_setopt(handle, CURLOPT_SHARE, transport.connections->share);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // curl does not copy the body, so the envelope's text must stay valid until the perform returns.
  // With the size given it needs no terminator.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, envelope.body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(envelope.body.size()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // Refuses a response whose announced length is already too large; on_body counts what really
  // arrives.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(envelope.max_response_body_bytes));
  // Without this curl never calls the progress function, and the probe would not be asked during
  // the transfer.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl_easy_perform(handle);
  // The flags are read before the code: a callback's abort or refused chunk reaches here as a curl
  // error that would otherwise be reported as kTransport.
  if (transfer.cancelled) return std::unexpected(TransportFailure::kCancelled);
  if (transfer.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(TransportFailure::kResourceExhausted);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(TransportFailure::kTimeout);
  if (code != CURLE_OK) return std::unexpected(TransportFailure::kTransport);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // A cancellation that arrives with the last bytes still wins over the complete response.
  if (probe()) return std::unexpected(TransportFailure::kCancelled);
  return ProviderResponse{static_cast<uint32_t>(status), std::move(transfer.body)};
}

}  // namespace kw::providers

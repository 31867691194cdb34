// Fetching a revocation list over HTTP.
#include "pki/storage_list.h"
#include "pki/x509_crl.h"
#include "transport/http_request.h"
#include "transport/http_response.h"

namespace jvo {

// The body is read in full before a list exists. An exception from the request, the read or the
// import reaches the caller, and no partly filled list is returned.
std::unique_ptr<TCertificateRevocationList> TCertificateRevocationList::DownloadCrl(const String& Url) {
  TCRHttpWebRequest request(Url);
  std::unique_ptr<TCRHttpWebResponse> response = request.GetResponse();
  const TBytes body = response->ReadAsBytes();
  auto crl = std::make_unique<TCertificateRevocationList>();
  crl->SetName(TCrlList::NameFromUrl(Url));
  crl->ImportFromBytes(body);
  return crl;
}

}  // namespace jvo

#include "gd/gd_errors.h"

#include "utils/json_reader.h"

namespace ruvela::gd {

namespace {

class GDErrorKind : public cloud::ErrorKind {
 public:
  GDErrorKind()
      : ErrorKind(
            "GDError",
            [](const std::string& m, int c, const std::string& r) { return std::make_exception_ptr(GDError(m, c, r)); },
            &cloud::generic_errors()) {}

  std::exception_ptr from_response(int status, std::string_view content_type, std::string_view body) const override {
    if (!content_type.starts_with("application/json")) return build(status, "", std::string(body));
    std::string reason;
    std::string message;
    if (auto doc = utils::parse_json(body); doc && doc->is_object()) {
      const auto error = doc->find("error");
      if (error != doc->end() && error->is_object()) {
        const auto errors = error->find("errors");
        if (errors != error->end() && errors->is_array() && !errors->empty() && errors->front().is_object()) {
          reason = errors->front().value("reason", "");
          message = errors->front().value("message", "");
        } else {
          message = error->value("message", "");
        }
      }
    }
    return build(status, reason, message);
  }
};

template <class E>
const cloud::ErrorKind& kind() {
  return cloud::ErrorKind::kind_of<E>();
}

}  // namespace

const cloud::ErrorKind& gd_errors() {
  static const GDErrorKind root = [] {
    GDErrorKind k;
    k.register_kind(kind<GDInvalidAccess>(), "userAccess");
    k.register_kind(kind<GDDomainPolicyError>(), "domainPolicy");
    k.register_kind(kind<GDStorageQuotaExceeded>(), "storageQuotaExceeded");
    k.register_kind(kind<GDRateLimitExceeded>(), "rateLimitExceeded");
    k.register_kind(kind<GDUserRateLimitExceeded>(), "userRateLimitExceeded");
    k.register_kind(kind<GDExportSizeLimitExceeded>(), "exportSizeLimitExceeded");
    k.register_kind(kind<GDDownloadAbusiveFile>(), "cannotDownloadAbusiveFile");
    k.register_kind(kind<GDInsufficientFilePermissions>(), "insufficientFilePermissions");
    k.register_kind(kind<GDRevisionsNotSupported>(), "revisionsNotSupported");
    return k;
  }();
  return root;
}

}  // namespace ruvela::gd

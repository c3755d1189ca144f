#pragma once
// Drive's error kinds. GDError is Drive's root kind: it reads Google's error
// body ({"error": {"errors": [{"reason", "message"}, …], …}}) and maps the
// first entry's reason to a kind; the generic status table applies when no
// reason matches. So a 403 "rateLimitExceeded" is a rate limit (back-off and
// retry), while a 403 "insufficientFilePermissions" fails at once.
//
// GDStorageQuotaExceeded is a StorageQuotaExceeded (a full account is what the
// engine must act on); one C++ error cannot also be an InsufficientPermissions
// without two copies of the shared base, which no handler could catch.

#include "cloud/errors.h"

namespace ruvela::gd {

RUVELA_CLOUD_ERROR(GDError, cloud::Error)
RUVELA_CLOUD_ERROR(GDInvalidAccess, cloud::InsufficientPermissions)
RUVELA_CLOUD_ERROR(GDDomainPolicyError, GDInvalidAccess)
RUVELA_CLOUD_ERROR(GDStorageQuotaExceeded, cloud::StorageQuotaExceeded)
RUVELA_CLOUD_ERROR(GDRateLimitExceeded, cloud::RateLimitExceeded)
RUVELA_CLOUD_ERROR(GDUserRateLimitExceeded, cloud::RateLimitExceeded)
RUVELA_CLOUD_ERROR(GDExportSizeLimitExceeded, GDInvalidAccess)
RUVELA_CLOUD_ERROR(GDDownloadAbusiveFile, cloud::InsufficientPermissions)
RUVELA_CLOUD_ERROR(GDInsufficientFilePermissions, cloud::InsufficientPermissions)
RUVELA_CLOUD_ERROR(GDRevisionsNotSupported, GDError)
// The change feed refused its page token (400): the feed must start over
// from a fresh start token, never retry the same one.
RUVELA_CLOUD_ERROR(GDInvalidPageToken, cloud::BadRequest)

// Drive's root kind, with the reasons above registered.
const cloud::ErrorKind& gd_errors();

}  // namespace ruvela::gd

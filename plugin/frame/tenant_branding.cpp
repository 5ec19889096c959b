/*
 * Passes both requests on to the daemon given; the texts land in the process-wide Texts::shared().
 */
#include "plugin/frame/tenant_branding.h"

#include "plugin/frame/branded_qr.h"
#include "plugin/frame/texts.h"

namespace varovuruz {

void DaemonTenantBranding::loadTexts() { Texts::shared().load(daemon_); }

std::optional<QImage> DaemonTenantBranding::logo() { return BrandedQR::tenantLogo(daemon_); }

}  // namespace varovuruz

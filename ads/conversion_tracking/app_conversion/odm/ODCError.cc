/*
 * Builds the layer's error objects in kODCErrorDomain and logs each one first: failures at error
 * level under their code, and a refused request at debug level.
 */
#include "ads/conversion_tracking/app_conversion/odm/ODCError.h"

#include "ads/conversion_tracking/app_conversion/odm/ODCLog.h"

platform::Error ODCMakeError(int64_t code, const std::string& message) {
  ODCLogError(code, "%s", message.c_str());
  return platform::Error(kODCErrorDomain, code, message);
}

platform::Error ODCRequestRefusedError() {
  ODCLogDebug(ODCErrorCodeRequestRefused, "%s", kODCMessageRequestRefused);
  return platform::Error(kODCErrorDomain, ODCErrorCodeRequestRefused, kODCMessageRequestRefused);
}

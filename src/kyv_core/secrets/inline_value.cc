#include "kyv_core/secrets/inline_value.h"

#include "kyv_core/error.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/age.h"

namespace kyv_core::secrets::inline_value {

std::string decrypt_inline(const Secrets& store, std::string_view armored) {
  if (!age::is_armored(armored)) {
    throw error::Error::invalid("age: expected an armored age file (-----BEGIN AGE ENCRYPTED FILE-----)");
  }
  return store.decrypt(armored);
}

}  // namespace kyv_core::secrets::inline_value

#include "kyv_core/spec/secret.h"

namespace kyv_core::spec::secret {

const record::WordList<OnChange>& word_list(OnChange) {
  static const record::WordList<OnChange> w(
      "OnChange",
      {
          {OnChange::None, "none",
           "Nothing is restarted: files under `/run/secrets` (and the variables a\n"
           "later start reads) get the new value, and the replicas are reported\n"
           "stale until they next start."},
          {OnChange::Restart, "restart",
           "The replicas keep their instances: each gets the new value and its\n"
           "app is restarted in place, one batch (`update_config.parallelism`)\n"
           "at a time, each waiting until healthy."},
          {OnChange::Roll, "roll",
           "A new revision: the replicas are replaced by a rolling update per\n"
           "`update_config` (order, parallelism, health, `failure_action`)."},
      },
      "What a new version of a secret does to the stack services using it.\n"
      "Ordered weakest first: a service that uses a secret twice with different\n"
      "settings gets the stronger one.");
  return w;
}

const record::WordList<SecretAs>& word_list(SecretAs) {
  static const record::WordList<SecretAs> w(
      "SecretAs",
      {
          {SecretAs::Env, "env",
           "The variable `KEY` holds the value. An OCI image's variables are\n"
           "instance config (`environment.KEY`), readable by anyone with access\n"
           "to the incus project."},
          {SecretAs::File, "file",
           "The value is the file `/run/secrets/NAME` (mode 0400, owned by the\n"
           "user the app starts as) and the variable `KEY_FILE` holds its path:\n"
           "the `_FILE` convention of postgres, mariadb and many other images."},
      },
      "How an `environment` secret reaches the app (`KEY: {secret: NAME, as: ...}`).");
  return w;
}

}  // namespace kyv_core::spec::secret

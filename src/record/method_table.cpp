/*
 * Lists the Secrets class's methods as MethodEntry records. Each record pairs a function spec with
 * a flag, the names that get annotations and a Defaults choice. A spec holds the name, qualified
 * name, docstring, nullptr-terminated parameter names, optional **kwargs name and body. The flag
 * is true for the five entries whose first parameter is cls and false for the two that take self.
 * The bodies come from the cipher, resolve and construct headers.
 */
#include "method_table.hpp"

#include "../crypto/cipher.hpp"
#include "../resolve/composer.hpp"
#include "../resolve/lookup_by_id.hpp"
#include "../resolve/walk.hpp"
#include "construct.hpp"

const char* const kSecretsDoc =
    "All Secrets should be managed here\n\n    Attributes:\n        top_secret: Encrypt key of this "
    "realm\n        owner_name (inherited): Owner of the secret\n        name (inherited): Should be "
    "managed as a.b.c.d for the access control\n        encrypted_secret : Encrypted password\n    ";

namespace {

// make_code counts a parameter list up to its nullptr; here that gives 4 parameters, within
// kMaxParams.
const char* const kParserParams[] = {"cls", "source", "owner_name", "prefix", nullptr};
// An annotated list names a subset of the parameters, plus "return" where present; kNoAnnotations,
// with only its nullptr, names none.
const char* const kParserAnnotated[] = {"owner_name", "prefix", nullptr};
const char* const kParserDoc =
    "Parse un string with secret id like ${{}}\n\n        Args:\n            source (any): Source to "
    "be parsed, could be dict, list or str\n            owner_name (str): limiting the secret scope "
    "to a specified owner\n            prefix (str): limiting the secret scope with name of a given "
    "prefix\n\n        Returns:\n            amy: with secret parsed\n        ";

// This is the longest list, at 5 parameters, still under the limit of 8.
const char* const kComposerParams[] = {"cls", "raw_string", "secret_manager", "owner_name", "prefix",
                                       nullptr};
const char* const kComposerAnnotated[] = {"raw_string", "owner_name", "prefix", "return", nullptr};
const char* const kComposerDoc =
    "String level secret parser\n\n        Args:\n            raw_string (str): String to be "
    "parsed\n            secret_manager: Callable to get the secret value\n            owner_name "
    "(str): limiting the secret scope to a specified owner\n            prefix (str): limiting the "
    "secret scope with name of a given prefix\n\n        Returns:\n            str: secret id "
    "replaced by secret value in the string\n        ";

// encrypt and decrypt share this parameter list and annotation list and differ only in docstring
// and body.
const char* const kCipherParams[] = {"cls", "data", "key", nullptr};
const char* const kCipherAnnotated[] = {"data", "key", "return", nullptr};
const char* const kEncryptDoc =
    "Encrypt data\n\n        Args:\n            data (str): data to be encrypted\n            key "
    "(str): encryption key\n\n        Returns:\n            str: encrypted data\n        ";
const char* const kDecryptDoc =
    "Decrypt data\n\n        Args:\n            data (str): data to be encrypted\n            key "
    "(str): encryption key\n\n        Returns:\n            str: Decrypted data\n        ";

const char* const kLookupParams[] = {"cls", "secret_id", "owner_name", "prefix", nullptr};
const char* const kLookupAnnotated[] = {"secret_id", "owner_name", "prefix", "return", nullptr};
const char* const kLookupDoc =
    "Get secret value from secret id\n\n        Args:\n            secret_id (str): Secret id from "
    "engine\n            owner_name (str): limiting the secret scope to a specified owner\n          "
    "  prefix (str): limiting the secret scope with name of a given prefix\n\n        Returns:\n\n  "
    "      ";

// __init__ declares only self; every other argument reaches its body through the kwargs dict named
// in its entry.
const char* const kInitParams[] = {"self", nullptr};
const char* const kNoAnnotations[] = {nullptr};

const char* const kUpdateParams[] = {"self", "new_secret", nullptr};
const char* const kUpdateAnnotated[] = {"new_secret", nullptr};
const char* const kUpdateDoc =
    "Update secret value\n\n        Args:\n            new_secret (str): New secret value\n\n        "
    "Returns:\n            self\n        ";

}  // namespace

// The parser and the lookup use Defaults::scope, the composer uses Defaults::manager_and_scope,
// and the rest use Defaults::none.
const MethodEntry kSecretsMethods[] = {
    {{"secret_parser", "Secrets.secret_parser", kParserDoc, kParserParams, nullptr, secret_parser_body},
     true, kParserAnnotated, Defaults::scope},
    {{"secret_composer", "Secrets.secret_composer", kComposerDoc, kComposerParams, nullptr,
      secret_composer_body},
     true, kComposerAnnotated, Defaults::manager_and_scope},
    {{"encrypt", "Secrets.encrypt", kEncryptDoc, kCipherParams, nullptr, encrypt_body}, true,
     kCipherAnnotated, Defaults::none},
    {{"decrypt", "Secrets.decrypt", kDecryptDoc, kCipherParams, nullptr, decrypt_body}, true,
     kCipherAnnotated, Defaults::none},
    {{"get_secret_from_id", "Secrets.get_secret_from_id", kLookupDoc, kLookupParams, nullptr,
      get_secret_from_id_body},
     true, kLookupAnnotated, Defaults::scope},
    {{"__init__", "Secrets.__init__", nullptr, kInitParams, "kwargs", init_body}, false, kNoAnnotations,
     Defaults::none},
    {{"update_secret", "Secrets.update_secret", kUpdateDoc, kUpdateParams, nullptr, update_secret_body},
     false, kUpdateAnnotated, Defaults::none},
};

// The count is derived from the array size, so adding an entry updates it; here it is 7.
const int kSecretsMethodCount = sizeof(kSecretsMethods) / sizeof(kSecretsMethods[0]);

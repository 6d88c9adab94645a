#include "ErrorCodes.h"

namespace hcx {

HcxErrorCode errorCode(const ModelError& error)
{
    switch (error.kind) {
    case ModelError::Kind::IncompatibleVersion:
        return HCX_ERROR_CODE_MODEL_VERSION_UNSUPPORTED;
    case ModelError::Kind::Misaligned:
        return HCX_ERROR_CODE_MODEL_DATA_UNALIGNED;
    case ModelError::Kind::Io:
        return HCX_ERROR_CODE_MODEL_FILE_UNREADABLE;
    case ModelError::Kind::Decode:
    case ModelError::Kind::InvalidMagic:
    case ModelError::Kind::LengthMismatch:
    case ModelError::Kind::HeaderChecksumMismatch:
    case ModelError::Kind::BodyChecksumMismatch:
        break;
    }
    return HCX_ERROR_CODE_MODEL_INVALID;
}

} // namespace hcx

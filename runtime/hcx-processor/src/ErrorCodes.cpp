/*
 * Turns model-loading and processor failures into C result codes through two switches, each with a
 * fallback return after it.
 */
#include "ErrorCodes.h"

namespace hcx {

HcxErrorCode error_code(const ModelError& error)
{
    switch (error.kind) {
    case ModelError::Kind::IncompatibleVersion:
        return HCX_ERROR_CODE_MODEL_VERSION_UNSUPPORTED;
    case ModelError::Kind::Misaligned:
        return HCX_ERROR_CODE_MODEL_DATA_UNALIGNED;
    case ModelError::Kind::Io:
        return HCX_ERROR_CODE_MODEL_FILE_UNREADABLE;
    // These five kinds share one code, so a C caller cannot tell a bad checksum from a wrong
    // magic.
    case ModelError::Kind::Decode:
    case ModelError::Kind::InvalidMagic:
    case ModelError::Kind::LengthMismatch:
    case ModelError::Kind::HeaderChecksumMismatch:
    case ModelError::Kind::BodyChecksumMismatch:
        break;
    }
    return HCX_ERROR_CODE_MODEL_INVALID;
}

HcxErrorCode error_code(ProcessorError error)
{
    // Without a default label, compilers that check enum switches can flag a newly added error,
    // which would otherwise be returned as a mismatch.
    switch (error) {
    case ProcessorError::ParameterOutOfRange:
        return HCX_ERROR_CODE_PARAMETER_OUT_OF_RANGE;
    case ProcessorError::NotInitialized:
        return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
    case ProcessorError::UnsupportedAudioConfig:
        return HCX_ERROR_CODE_AUDIO_CONFIG_UNSUPPORTED;
    case ProcessorError::AudioConfigMismatch:
        break;
    }
    return HCX_ERROR_CODE_AUDIO_CONFIG_MISMATCH;
}

} // namespace hcx

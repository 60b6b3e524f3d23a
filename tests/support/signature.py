"""The parameter names of fast_fused_normalize, in declaration order, for the tests."""

PARAMETERS = (
    "strings",
    "unit_map",
    "target_mult",
    "target_offset",
    "on_error_mode",
    "require_tag",
    "fallback_unit_key",
)

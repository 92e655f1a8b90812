"""The enterprise metadata schema has no Python binding of its own; the module
still carries it, so that the schemas importing it resolve at load."""

import zerin


def test_module_carries_the_enterprise_metadata_schema():
    with open(zerin.__file__, "rb") as f:
        image = f.read()
    # The serialized file descriptor, with its registered name and the imports
    # it is registered by.
    assert b"dataservice/proto/enterprise_metadata.proto" in image
    for name in (b"CategoryQuerySpec", b"AttributeSpec", b"PublishedCategory",
                 b"UserScopedOptions", b"IsAttributeSetSpec"):
        assert name in image

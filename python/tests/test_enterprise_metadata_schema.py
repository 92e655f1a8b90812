"""The enterprise metadata schema has no Python binding of its own: the module
registers it when it loads, through the schemas that import it, so that
reflection can reach its types. The C++ tests link its generated code
themselves; these look at what the module as imported registered, found by
name in the process's generated descriptor pool."""

import zerin  # noqa: F401  (loading the module registers its schemas)
import zerin_testing

NAME = "zerin/dataservice/proto/enterprise_metadata.proto"


def test_registered_under_its_schema_name_with_its_imports():
    schema = zerin_testing.generated_schema(NAME)
    assert schema is not None
    assert schema["package"] == "orvel.ds"
    assert schema["dependencies"] == [
        "zerin/dataservice/proto/dataservice_request_descriptor.proto",
        "zerin/dataservice/proto/date.proto",
        "zerin/dataservice/proto/delta_type.proto",
        "zerin/dataservice/proto/item.proto",
        "zerin/dataservice/proto/permission.proto",
        "zerin/dataservice/proto/status.proto",
        "zerin/kiro.proto",
    ]
    # The query schema, through which the module reaches it, imports it fourth.
    query = zerin_testing.generated_schema("zerin/dataservice/proto/query.proto")
    assert query["dependencies"][3] == NAME


def test_only_under_that_name():
    for other in ("dataservice/proto/enterprise_metadata.proto",
                  "apps/orvel/dataservice/proto/enterprise_metadata.proto",
                  "enterprise_metadata.proto", "proto/enterprise_metadata.proto"):
        assert zerin_testing.generated_schema(other) is None


def test_every_message_type_is_built_by_its_generated_class():
    messages = zerin_testing.generated_schema(NAME)["messages"]
    # 40 top-level types and 16 nested ones, outer types first.
    assert len(messages) == 56
    assert [name for name, built in messages if not built] == []
    names = [name for name, _ in messages]
    assert names[0] == "orvel.ds.AppliedCategoriesRequest"
    assert names[-1] == "orvel.ds.IsAttributeSetSpec"
    assert names.index("orvel.ds.Attribute.SelectionOptions.Choice.Capabilities") == (
        names.index("orvel.ds.Attribute.SelectionOptions.Choice") + 1)

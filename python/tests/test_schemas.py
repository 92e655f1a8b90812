"""The schema types the host sees: status codes, transport choice, the stored
authentication records and their wire form, trace and field events."""

import pytest

from zerin.client.proto.field_event_proto import FieldEvent
from zerin.client.proto.invalidations_proto import (QmxCredentials,
                                                    QmxImplementationType,
                                                    QmxToken)
from zerin.client.proto.status_proto import Status
from zerin.client.proto.trace_event_proto import TraceEvent
from zerin.invalidations.qmx import QmxAuthData

TOKEN_AB_5 = b"\x0a\x02ab\x10\x05"  # value "ab", creation_time_ms 5
CREDENTIALS = b"\x0a\x03cid\x12\x03sec\x1a\x02v1"


def test_status_names_seven_codes_and_compares_with_int():
    assert {name: int(value) for name, value in Status.__members__.items()} == {
        "SUCCESS": 1, "UNAVAILABLE_WHILE_OFFLINE": 2, "GENERIC_ERROR": 3,
        "AUTH_ERROR": 4, "CANCELLED": 8, "TEMPORARILY_UNAVAILABLE": 10,
        "INVALID_ARGUMENT": 14}
    assert Status.__doc__.startswith("Defines the enum for response status.")
    assert Status.SUCCESS == 1
    assert Status(8) == Status.CANCELLED
    assert repr(Status(5)) == "<Status.???: 5>"
    assert not hasattr(Status, "UNSUPPORTED")


def test_transport_choice_has_no_member_for_zero():
    assert QmxImplementationType.__members__ == {
        "ZVT_STREAM": QmxImplementationType.ZVT_STREAM,
        "ZVT_CONNECTION": QmxImplementationType.ZVT_CONNECTION}
    assert QmxImplementationType.ZVT_STREAM == 1
    assert QmxImplementationType.ZVT_CONNECTION == 2
    assert repr(QmxImplementationType(0)) == "<QmxImplementationType.???: 0>"


def test_field_event_has_no_members_but_builds_from_int():
    assert FieldEvent.__members__ == {}
    assert FieldEvent(2) == 2
    assert int(FieldEvent(52)) == 52
    assert FieldEvent.__doc__.startswith(
        "Supported zerin timing events (timing metrics) used by zerin to report "
        "application metrics to the application.")


@pytest.mark.parametrize("cls, dotted", [
    (TraceEvent, "zerin.client.proto.trace_event_proto.TraceEvent"),
    (QmxToken, "zerin.client.proto.invalidations_proto.QmxToken"),
    (QmxCredentials, "zerin.client.proto.invalidations_proto.QmxCredentials"),
])
def test_records_handed_out_by_native_code_have_no_constructor(cls, dotted):
    with pytest.raises(TypeError, match="^%s: No constructor defined!$" % dotted):
        cls()


def test_token_wire_form_round_trips_through_bytes():
    token = QmxAuthData().token
    assert token.ParseFromString(TOKEN_AB_5) is True
    assert token.value() == "ab"
    serialized = token.SerializeAsString()
    assert type(serialized) is bytes and serialized == TOKEN_AB_5


def test_empty_bytes_parse_to_an_empty_token():
    auth = QmxAuthData()
    assert auth.token.ParseFromString(TOKEN_AB_5)
    assert auth.token.ParseFromString(b"") is True
    assert auth.token.value() == ""
    assert auth.token.SerializeAsString() == b""
    assert auth == QmxAuthData()


@pytest.mark.parametrize("field", ["token", "credentials"])
@pytest.mark.parametrize("data", [b"\x0a\x03ab", b"\x0a", b"\xff\xff\xff"])
def test_malformed_stored_data_is_reported(field, data):
    record = getattr(QmxAuthData(), field)
    assert record.ParseFromString(data) is False


@pytest.mark.parametrize("field", ["token", "credentials"])
def test_parse_takes_bytes_only(field):
    record = getattr(QmxAuthData(), field)
    with pytest.raises(TypeError):
        record.ParseFromString(TOKEN_AB_5.decode("latin-1"))
    assert record.ParseFromString(data=b"") is True


def test_stored_auth_data_restores_an_equal_record():
    first = QmxAuthData()
    assert first.credentials.ParseFromString(CREDENTIALS)
    assert first.token.ParseFromString(TOKEN_AB_5)
    stored = (first.credentials.SerializeAsString(),
              first.token.SerializeAsString())

    second = QmxAuthData()
    assert second != first
    assert second.credentials.ParseFromString(stored[0])
    assert not second == first
    assert second.token.ParseFromString(stored[1])
    assert second == first and not second != first
    assert (first == "not auth data") is False


def test_comparison_takes_other_by_name():
    first, second = QmxAuthData(), QmxAuthData()
    assert first.__eq__(other=second) is True
    assert first.__ne__(other=second) is False
    assert "other: zerin.invalidations.qmx.QmxAuthData" in QmxAuthData.__eq__.__doc__
    assert first.__eq__(other="not auth data") is NotImplemented
    with pytest.raises(TypeError):
        hash(first)


def test_properties_refer_into_the_record_and_keep_it_alive():
    auth = QmxAuthData()
    a, b = auth.credentials, auth.credentials
    assert a.ParseFromString(CREDENTIALS)
    assert b.SerializeAsString() == CREDENTIALS

    token = QmxAuthData().token  # the record lives on through `token`
    assert token.ParseFromString(TOKEN_AB_5)
    assert token.value() == "ab"


def test_assigning_a_property_copies_the_message():
    source = QmxAuthData()
    assert source.token.ParseFromString(TOKEN_AB_5)
    target = QmxAuthData()
    target.token = source.token
    assert source.token.ParseFromString(b"")
    assert target.token.value() == "ab"


def test_token_value_that_is_not_utf8_round_trips():
    token = QmxAuthData().token
    assert token.ParseFromString(b"\x0a\x02\xffa")
    assert token.value() == "\udcffa"
    assert token.value().encode("utf-8", "surrogateescape") == b"\xffa"

"""In-memory payloads are never mixed up while dead payload bytes are
reclaimed: a random differential run against a dict (tests/payload_model.py).
The C++ test PayloadReclaim runs the same kind of sequence under the
sanitizers."""
import pytest

import payload_model


@pytest.mark.parametrize("seed", [1, 2, 4])
def test_payloads_match_a_dict_through_reclaims(seed):
    payload_model.run(seed, ops=100)

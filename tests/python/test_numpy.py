"""numpy arrays as vectors and queries: any array whose items convert with
float(), one vector per call, each component narrowed to a 32-bit float."""

import pytest

from tamsorn import Tamsorn
from helpers import stored_records

np = pytest.importorskip("numpy")


@pytest.mark.parametrize("vector, components", [
    (np.array([0.1, 2.5]), [0.1, 2.5]),  # float64, narrowed
    (np.array([0.1, 2.5], dtype=np.float32), [0.1, 2.5]),
    (np.array([1, -2], dtype=np.int32), [1.0, -2.0]),
    (np.array([0.5], dtype=np.float16), [0.5]),
    (np.array([True, False]), [1.0, 0.0]),
    # A column: each row is an array of one item, which converts.
    (np.array([[1.0], [2.0]]), [1.0, 2.0]),
    (np.zeros(0), []),
])
def test_arrays_are_vectors(path, vector, components):
    db = Tamsorn(path)
    db.insert("a", vector)
    # The same array as a query: the record against itself.
    self_score = 1.0 if any(components) else 0.0
    assert db.search(vector, 1) == [("a", pytest.approx(self_score), None)]
    del db
    assert stored_records(path)["a"]["vector"] == components


@pytest.mark.parametrize("vector, message", [
    # Rows of several items do not convert: one vector per call.
    (np.ones((2, 3)), "only size-1 arrays can be converted to Python scalars"),
    (np.array(3.0), "iteration over a 0-d array"),
    (np.array(["1"]), "must be real number, not numpy.str_"),
])
def test_arrays_that_are_not_one_vector(db, vector, message):
    with pytest.raises(TypeError) as raised:
        db.insert("a", vector)
    assert str(raised.value) == f"argument 'vector': {message}"
    with pytest.raises(TypeError) as raised:
        db.search(vector, 1)
    assert str(raised.value) == f"argument 'query': {message}"
    assert db.get_all() == []

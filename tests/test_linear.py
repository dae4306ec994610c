import numpy as np
import pytest

from ostrel.nn.linear import Linear


def hand_layer(b_shape=(2,)):
    layer = Linear(3, 2)
    W = np.array([[1.0, 2.0, 3.0], [-1.0, 0.0, 1.0]])
    b = np.array([0.5, -2.0]).reshape(b_shape)
    layer.init_weights(W, b)
    return layer


# A = [[1, 0, 2], [0, 1, -1]]; Z = A W^T + b
HAND_A = [[1.0, 0.0, 2.0], [0.0, 1.0, -1.0]]
HAND_Z = np.array([[7.5, -1.0], [-0.5, -3.0]])
HAND_G = np.array([[1.0, 2.0], [-1.0, 0.5]])
HAND_DLDA = np.array([[-1.0, 2.0, 5.0], [-1.5, -2.0, -2.5]])
HAND_DLDW = np.array([[1.0, -1.0, 3.0], [2.0, 0.5, 3.5]])
HAND_DLDB = np.array([[0.0], [2.5]])


def test_construction_zeros_and_attributes():
    layer = Linear(in_features=3, out_features=2)
    assert list(vars(layer)) == ["W", "b"]
    assert layer.W.shape == (2, 3) and layer.b.shape == (2,)
    assert layer.W.dtype == np.float64 and not layer.W.any() and not layer.b.any()
    Z = layer.forward(np.ones((4, 5, 3)))
    assert Z.shape == (4, 5, 2) and not Z.any()


@pytest.mark.parametrize("b_shape", [(2,), (2, 1)], ids=["row_bias", "column_bias"])
def test_hand_computed_forward_backward(b_shape):
    layer = hand_layer(b_shape)
    Z = layer.forward(HAND_A)  # nested lists become an array
    np.testing.assert_allclose(Z, HAND_Z)
    assert isinstance(layer.A, np.ndarray) and layer.N == 2
    np.testing.assert_array_equal(layer.ones, np.ones((2, 1)))

    dLdA = layer.backward(HAND_G)
    assert dLdA is layer.dLdA
    np.testing.assert_allclose(dLdA, HAND_DLDA)
    np.testing.assert_allclose(layer.dLdW, HAND_DLDW)
    np.testing.assert_allclose(layer.dLdb, HAND_DLDB)
    assert layer.dLdb.shape == (2, 1)


def test_forward_keeps_a_copy_of_the_input():
    layer = hand_layer()
    A = np.array(HAND_A)
    layer.forward(A)
    A[:] = 100.0
    np.testing.assert_allclose(layer.backward(HAND_G), HAND_DLDA)
    np.testing.assert_allclose(layer.dLdW, HAND_DLDW)


def test_finite_difference_gradients_3d():
    rng = np.random.default_rng(0)
    B, T, d_in, d_out = 2, 3, 4, 5
    layer = Linear(d_in, d_out)
    W, b = rng.normal(size=(d_out, d_in)), rng.normal(size=d_out)
    layer.init_weights(W, b)
    A = rng.normal(size=(B, T, d_in))
    R = rng.normal(size=(B, T, d_out))  # L = sum(Z * R), so dL/dZ = R

    def loss():
        return float(np.sum(layer.forward(A) * R))

    Z = layer.forward(A)
    assert Z.shape == (B, T, d_out) and layer.N == B * T
    layer.backward(R)
    dLdA, dLdW, dLdb = layer.dLdA, layer.dLdW, layer.dLdb
    assert dLdA.shape == A.shape and dLdW.shape == W.shape and dLdb.shape == (d_out, 1)

    def numeric(x):
        grad = np.zeros_like(x)
        eps = 1e-6
        for i in np.ndindex(x.shape):
            saved = x[i]
            x[i] = saved + eps
            up = loss()
            x[i] = saved - eps
            down = loss()
            x[i] = saved
            grad[i] = (up - down) / (2 * eps)
        return grad

    # W and b are held by reference, so perturbing them in place moves the loss.
    np.testing.assert_allclose(dLdW, numeric(W), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(dLdb, numeric(b).reshape(-1, 1), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(dLdA, numeric(A), rtol=1e-6, atol=1e-6)

    # Gradients are replaced, never accumulated.
    layer.forward(A)
    layer.backward(R)
    np.testing.assert_allclose(layer.dLdW, dLdW)
    np.testing.assert_allclose(layer.dLdb, dLdb)


def test_one_dimensional_input():
    layer = hand_layer()
    Z = layer.forward(np.array(HAND_A[0]))
    assert Z.shape == (2,) and layer.N == 1
    np.testing.assert_allclose(Z, HAND_Z[0])
    dLdA = layer.backward(HAND_G[0])
    assert dLdA.shape == (3,)
    np.testing.assert_allclose(dLdA, HAND_DLDA[0])
    np.testing.assert_allclose(layer.dLdb, HAND_G[0].reshape(2, 1))


def test_init_weights_keeps_references():
    layer = Linear(3, 2)
    W, b = np.zeros((2, 3)), np.zeros(2)
    assert layer.init_weights(W, b) is None
    assert layer.W is W and layer.b is b
    W[0, 0] = 2.0
    b[1] = 1.0
    np.testing.assert_allclose(layer.forward([[1.0, 0.0, 0.0]]), [[2.0, 1.0]])


@pytest.mark.parametrize("shape", [(0, 3), (2, 0, 3)])
def test_zero_rows(shape):
    layer = hand_layer()
    Z = layer.forward(np.zeros(shape))
    assert Z.shape == shape[:-1] + (2,) and layer.N == 0
    dLdA = layer.backward(np.zeros(shape[:-1] + (2,)))
    assert dLdA.shape == shape
    np.testing.assert_array_equal(layer.dLdW, np.zeros((2, 3)))
    np.testing.assert_array_equal(layer.dLdb, np.zeros((2, 1)))


def test_backward_before_forward():
    with pytest.raises(AttributeError):
        Linear(3, 2).backward(np.ones((1, 2)))


@pytest.mark.parametrize(
    "A, dLdZ, error",
    [
        (HAND_A, [[1.0, 2.0]], AttributeError),  # a plain list has no reshape
        (np.ones((2, 4)), None, ValueError),  # input width is not in_features
        (HAND_A, np.ones((3, 2)), ValueError),  # more gradient rows than inputs
        (HAND_A, np.ones((2, 3)), ValueError),  # gradient width is not out_features
    ],
)
def test_errors_pass_through(A, dLdZ, error):
    layer = hand_layer()
    with pytest.raises(error):
        layer.forward(A)
        layer.backward(dLdZ)

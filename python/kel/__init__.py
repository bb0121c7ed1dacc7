"""The framework's secrets: ``from kel.secrets import Secrets``."""

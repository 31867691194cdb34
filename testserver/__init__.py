"""Loopback test server that speaks the SQL Server wire protocol (TDS 7.1-7.4) on SQLite."""
from .server import TestServer, Fault, Config, make_certificate, DEFAULT_ACCOUNTS

__all__ = ['TestServer', 'Fault', 'Config', 'make_certificate', 'DEFAULT_ACCOUNTS']

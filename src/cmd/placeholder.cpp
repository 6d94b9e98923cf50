namespace halyx::cmd {}

{% snapshot customers_snapshot %}

{{
    config(
        target_schema='snapshots',
        unique_key='customer_id',
        strategy='check',
        check_cols=['email', 'country_code'],
    )
}}

select
    customer_id,
    first_name,
    last_name,
    email,
    country_code
from {{ ref('stg_customers') }}

{% endsnapshot %}
